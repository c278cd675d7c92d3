import type { ImportDuplicates as DuplicateReport, ImportMapping as Mapping, ImportPreview as Preview, ImportResult } from '../api/types';
export type { DuplicateReport };
export type { Mapping, Preview, ImportResult };

// The export dialog's and the import wizard's readings: plain functions over plain data.

export type ExportKind = 'contacts' | 'companies' | 'deals' | 'followups';

export const exportKinds: { kind: ExportKind; label: string; one: string; many: string }[] = [
  { kind: 'contacts', label: 'Contacts', one: 'contact', many: 'contacts' },
  { kind: 'companies', label: 'Companies', one: 'company', many: 'companies' },
  { kind: 'deals', label: 'Deals', one: 'deal', many: 'deals' },
  { kind: 'followups', label: 'Follow-ups', one: 'follow-up', many: 'follow-ups' },
];

/** "contacts-2025-03-01.csv": the kind and today's UTC date. */
export function exportFileName(kind: ExportKind, now: Date = new Date()): string {
  return `${kind}-${now.toISOString().slice(0, 10)}.csv`;
}

/** "Exported 1,500 contacts", "Exported 1 deal". */
export function exportedText(kind: ExportKind, n: number): string {
  const k = exportKinds.find((x) => x.kind === kind)!;
  return `Exported ${n.toLocaleString()} ${n === 1 ? k.one : k.many}`;
}

export type BuiltInKey = Exclude<keyof Mapping, 'custom'>;

export const builtInFields: [BuiltInKey, string][] = [
  ['name', 'Full name'],
  ['firstName', 'First name'],
  ['lastName', 'Last name'],
  ['email', 'Email'],
  ['phone', 'Phone'],
  ['title', 'Title'],
  ['company', 'Company'],
  ['tags', 'Tags'],
  ['notes', 'Notes'],
];

/** A mapping as the backend sent it, with every member present. */
export function readMapping(m: Partial<Mapping> | null | undefined): Mapping {
  const out = { custom: { ...(m?.custom ?? {}) } } as Mapping;
  for (const [k] of builtInFields) out[k] = typeof m?.[k] === 'number' ? (m[k] as number) : null;
  return out;
}

/** A column's name: its header, else "Column n" counted from 1. */
export const columnLabel = (headers: string[], i: number): string => (headers[i]?.trim() ? headers[i] : `Column ${i + 1}`);

/** The columns a built-in field uses. */
export function builtInColumns(m: Mapping): Set<number> {
  const used = new Set<number>();
  for (const [k] of builtInFields) if (m[k] !== null) used.add(m[k]!);
  return used;
}

/** Gives column `col` to custom field `key` (null: to none); the column leaves any field it had. */
export function mapCustom(m: Mapping, col: number, key: string | null): Mapping {
  const custom: Record<string, number> = {};
  for (const [k, c] of Object.entries(m.custom)) if (c !== col && k !== key) custom[k] = c;
  if (key) custom[key] = col;
  return { ...m, custom };
}

export interface CustomFieldChoice {
  key: string;
  label: string;
}

/**
 * The first look at a mapping without custom columns: each column no built-in field uses whose
 * header equals a custom field's label (trimmed, any case) is given that field.
 */
export function autoMapCustom(m: Mapping, headers: string[], fields: CustomFieldChoice[]): Mapping {
  if (Object.keys(m.custom).length > 0) return m;
  const used = builtInColumns(m);
  let out = m;
  headers.forEach((h, i) => {
    if (used.has(i)) return;
    const f = fields.find((x) => x.label.trim().toLowerCase() === h.trim().toLowerCase() && !(x.key in out.custom));
    if (f) out = mapCustom(out, i, f.key);
  });
  return out;
}

/** Import needs a name or an e-mail column. */
export const canImport = (m: Mapping): boolean => m.name !== null || m.firstName !== null || m.lastName !== null || m.email !== null;

const cell = (row: string[], i: number | null) => (i === null ? '' : (row[i] ?? '').trim());

/** A preview row's name: full name, else first and last, else the e-mail's local part, else empty. */
export function previewName(row: string[], m: Mapping): string {
  const full = cell(row, m.name);
  if (full) return full;
  const parts = [cell(row, m.firstName), cell(row, m.lastName)].filter(Boolean);
  if (parts.length) return parts.join(' ');
  const email = cell(row, m.email);
  return email ? email.split('@')[0] : '';
}

/** "5 rows · HubSpot format detected, columns pre-mapped. Check the columns, then import." */
export function mapDescription(total: number, preset: string | null): string {
  const rows = `${total.toLocaleString()} ${total === 1 ? 'row' : 'rows'}`;
  return `${rows}${preset ? ` · ${preset} format detected, columns pre-mapped` : ''}. Check the columns, then import.`;
}

/** The notice above the preview, or null when nothing may duplicate. */
export function duplicateNotice(r: DuplicateReport | null): string | null {
  if (!r || r.existingEmail + r.existingPhone + r.inFile <= 0) return null;
  const parts: string[] = [];
  if (r.existingEmail > 0) parts.push(`${r.existingEmail} match an existing contact's email`);
  if (r.existingPhone > 0) parts.push(`${r.existingPhone} match an existing phone number`);
  if (r.inFile > 0) parts.push(`${r.inFile} ${r.inFile === 1 ? 'repeats an earlier row' : 'repeat earlier rows'} in this file`);
  return `Possible duplicates before importing: ${parts.join(' · ')}. Email matches follow the choice below; review the rest later in Settings ▸ Data cleanup.`;
}

/** A flagged row's tooltip. */
export const duplicateTip = (s: { reason: string; existing?: string | null }) => `Possible duplicate (${s.reason})${s.existing ? ` of ${s.existing}` : ''}`;

/** "3 created · 0 updated · 2 skipped", and the custom values that did not fit. */
export function resultLine(r: ImportResult): string {
  const line = `${r.created} created · ${r.updated} updated · ${r.skipped} skipped`;
  return r.customSkipped > 0 ? `${line} · ${r.customSkipped} custom values didn't fit their field and were left empty` : line;
}

/** Progress of a run: done over total, 1 when the total is 0. */
export const progressOf = (p: { done: number; total: number }): number => (p.total > 0 ? Math.min(1, p.done / p.total) : 1);
