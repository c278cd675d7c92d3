import type { LooseRecord } from '../api/types';
import type { FieldEntity } from './labels';

// Field definitions as the store keeps them, and the pure readings the editors and panel share.

export interface FieldDef {
  id: number;
  entity: FieldEntity;
  key: string;
  label: string;
  type: string;
  options: string[] | null;
  required: boolean;
  showInList: boolean;
  groupName: string | null;
  position: number;
  archivedAt: number | null;
}

/** The live fields of one entity, by position. */
export function fieldsOf(defs: LooseRecord[], entity: FieldEntity): FieldDef[] {
  return (defs as unknown as FieldDef[]).filter((d) => d.entity === entity && !d.archivedAt).sort((a, b) => a.position - b.position || a.id - b.id);
}

export interface FieldGroup {
  name: string;
  fields: FieldDef[];
}

/** Fields under their group name ("Details" for none), groups in order of first appearance. */
export function groupFields(fields: FieldDef[]): FieldGroup[] {
  const groups = new Map<string, FieldDef[]>();
  for (const f of fields) {
    const name = f.groupName?.trim() || 'Details';
    let g = groups.get(name);
    if (!g) groups.set(name, (g = []));
    g.push(f);
  }
  return [...groups].map(([name, list]) => ({ name, fields: list }));
}

/** Whether a value counts as given: not absent, null, empty text or an empty list. */
export function isFilled(v: unknown): boolean {
  if (v === undefined || v === null) return false;
  if (typeof v === 'string') return v.trim() !== '';
  if (Array.isArray(v)) return v.length > 0;
  return true;
}

/** The required, non-calculated fields a pending `custom` object still lacks. */
export function missingRequired(fields: FieldDef[], custom: Record<string, unknown>): FieldDef[] {
  return fields.filter((f) => f.required && f.type !== 'calculated' && !f.archivedAt && !isFilled(custom[f.key]));
}

/** Values compare as JSON, so a list or number equal in content sends nothing. */
export function sameValue(a: unknown, b: unknown): boolean {
  return JSON.stringify(a ?? null) === JSON.stringify(b ?? null);
}

/** A typed number with its commas dropped; null for empty text, undefined when unreadable. */
export function readNumber(text: string): number | null | undefined {
  const t = text.trim().replace(/,/g, '');
  if (t === '') return null;
  if (!/^[-+]?(\d+\.?\d*|\.\d+)(e[-+]?\d+)?$/i.test(t)) return undefined;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

const twoDecimals = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });

/** A calculated value as read-only text: numbers with at most two decimals, "—" when empty. */
export function calculatedText(v: unknown): string {
  if (v === undefined || v === null || v === '') return '—';
  if (typeof v === 'number') return twoDecimals.format(v);
  if (Array.isArray(v)) return v.length ? v.join(', ') : '—';
  if (typeof v === 'boolean') return v ? 'Yes' : 'No';
  return String(v);
}
