import { fieldTypeLabels, type FieldEntity } from '../fields/labels';
import type { FieldPreview as Preview, ExpressionCheck as CheckAnswer } from '../api/types';
export type { Preview, CheckAnswer };

// Pure pieces of the custom-field settings: the edited definition, the type menu, choices, the
// formula check and the type-change preview.

export interface EditedField {
  id: number | null;
  entity: FieldEntity;
  key: string;
  label: string;
  type: string;
  options: string[];
  expression: string | null;
  required: boolean;
  showInList: boolean;
  groupName: string | null;
  position: number;
  archivedAt: number | null;
}

export const newField = (entity: FieldEntity): EditedField => ({
  id: null,
  entity,
  key: '',
  label: '',
  type: 'text',
  options: [],
  expression: null,
  required: false,
  showInList: false,
  groupName: null,
  position: 0,
  archivedAt: null,
});

/** A stored definition as the dialog edits it. */
export function editedFrom(d: Record<string, unknown>): EditedField {
  return {
    id: typeof d.id === 'number' ? d.id : null,
    entity: d.entity as FieldEntity,
    key: String(d.key ?? ''),
    label: String(d.label ?? ''),
    type: String(d.type ?? 'text'),
    options: Array.isArray(d.options) ? d.options.map(String) : [],
    expression: typeof d.expression === 'string' ? d.expression : null,
    required: d.required === true,
    showInList: d.showInList === true,
    groupName: typeof d.groupName === 'string' && d.groupName !== '' ? d.groupName : null,
    position: Number(d.position ?? 0),
    archivedAt: typeof d.archivedAt === 'number' ? d.archivedAt : null,
  };
}

export const isChoiceType = (type: string) => type === 'single_select' || type === 'multi_select';

/**
 * The type menu: every type in menu order; a stored field never moves between Formula and the
 * other types, so those options are disabled.
 */
export function typeOptions(storedType: string | null): { type: string; label: string; disabled: boolean }[] {
  return Object.entries(fieldTypeLabels).map(([type, label]) => ({
    type,
    label,
    disabled: storedType !== null && (storedType === 'calculated') !== (type === 'calculated'),
  }));
}

/** A type chosen in the menu: Formula keeps the formula text (empty when none); others drop it. */
export function withType(f: EditedField, type: string): EditedField {
  return { ...f, type, expression: type === 'calculated' ? (f.expression ?? '') : null };
}

/**
 * Text typed into the choices field: every part before a comma is a choice to add; what follows the
 * last comma stays in the field.
 */
export function splitChoices(text: string): { add: string[]; rest: string } {
  const parts = text.split(',');
  const rest = parts.pop()!;
  return { add: parts, rest: parts.length ? rest.trimStart() : rest };
}

/** The choices with the trimmed texts added; empty texts and duplicates are not added. */
export function addChoices(options: string[], texts: string[]): string[] {
  const out = options.slice();
  for (const t of texts.map((x) => x.trim())) if (t && !out.includes(t)) out.push(t);
  return out;
}

/** Whether saving must first ask how many stored values convert: a type change or a dropped choice. */
export function needsPreview(stored: EditedField | null, edited: EditedField): boolean {
  if (!stored) return false;
  if (stored.type !== edited.type) return true;
  return isChoiceType(edited.type) && stored.options.some((o) => !edited.options.includes(o));
}

/** The preview box's text, and whether any value cannot convert. */
export function previewText(p: Preview): { text: string; warn: boolean } {
  let text = `${p.converted} of ${p.total} value${p.total === 1 ? '' : 's'} will convert.`;
  const warn = p.archived > 0;
  if (warn) {
    const samples = p.samples.map((s) => `“${s}”`).join(', ');
    const more = p.archived > p.samples.length ? ', …' : '';
    text += ` ${p.archived} can't convert (${samples}${more}). They will be set aside, not deleted.`;
  }
  return { text, warn };
}

/** The line shown for a formula that checks. */
export const goodFormula = (type: string) => `Looks good: this formula gives ${type === 'boolean' ? 'true or false' : `a ${type}`}.`;

/** The formula cut around the error's span; an empty span marks one space. */
export function markSpan(expression: string, start: number, end: number): [before: string, marked: string, after: string] {
  const chars = Array.from(expression);
  const s = Math.max(0, Math.min(start, chars.length));
  const e = Math.max(s, Math.min(end, chars.length));
  const marked = chars.slice(s, e).join('');
  return [chars.slice(0, s).join(''), marked || ' ', chars.slice(e).join('')];
}

/** The line under a stored field's label. */
export function fieldLine(f: EditedField): string {
  let line = fieldTypeLabels[f.type] ?? f.type;
  if (f.groupName) line += ` · ${f.groupName}`;
  if (f.showInList) line += ' · list column';
  if (f.type === 'calculated' && f.expression) line += ` · ${f.expression}`;
  return line;
}
