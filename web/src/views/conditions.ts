import type { Id, CatalogField, Condition, FilterItem } from '../api/types';

// The filter builder's model: plain data and pure operations over it.

import type { SortKey } from '../records/listSort';
export type { CatalogField, Condition, FilterItem };

export type { SortKey };

export const operatorsByKind: Record<string, string[]> = {
  text: ['contains', 'is', 'is_not', 'starts_with', 'is_empty', 'is_not_empty'],
  number: ['gt', 'lt', 'is', 'is_not', 'is_empty', 'is_not_empty'],
  currency: ['gt', 'lt', 'is', 'is_empty', 'is_not_empty'],
  date: ['within_last_days', 'before', 'after', 'is', 'is_empty', 'is_not_empty'],
  boolean: ['is'],
  select: ['is', 'is_not', 'in', 'is_empty', 'is_not_empty'],
  multi_select: ['contains', 'is_empty', 'is_not_empty'],
  tags: ['contains', 'is_empty', 'is_not_empty'],
  company: ['is', 'is_not', 'is_empty', 'is_not_empty'],
  contact: ['is_empty', 'is_not_empty'],
};

export const operatorLabels: Record<string, string> = {
  is: 'is',
  is_not: 'is not',
  contains: 'contains',
  starts_with: 'starts with',
  in: 'is any of',
  before: 'is before',
  after: 'is on or after',
  within_last_days: 'is within the last',
  gt: 'is more than',
  lt: 'is less than',
  is_empty: 'is empty',
  is_not_empty: 'is not empty',
};

export const dateValues: [string, string][] = [
  ['today', 'today'],
  ['start_of_week', 'start of this week'],
  ['start_of_month', 'start of this month'],
  ['end_of_month', 'start of next month'],
  ['start_of_year', 'start of this year'],
  ['-30d', '30 days ago'],
  ['30d', '30 days from now'],
];

export const noValue = (op: string) => op === 'is_empty' || op === 'is_not_empty';

/** The operators of a kind; an unknown kind is treated as text. */
export const operatorsFor = (kind: string) => operatorsByKind[kind] ?? operatorsByKind.text;

/** A new condition for a field: the kind's first operator and its default value. */
export function newCondition(f: CatalogField): Condition {
  const op = operatorsFor(f.kind)[0];
  if (noValue(op)) return { field: f.key, op };
  let value: unknown = '';
  if (f.kind === 'boolean') value = true;
  else if (f.kind === 'date') value = 30;
  else if (f.options && f.options.length > 0) value = f.options[0][0];
  return { field: f.key, op, value };
}

/** A changed operator: a no-value one drops the value, "within the last" sets 30, others keep it. */
export function withOperator(c: Condition, op: string): Condition {
  if (noValue(op)) return { field: c.field, op };
  if (op === 'within_last_days') return { field: c.field, op, value: 30 };
  return { ...c, op };
}

export const isGroup = (item: FilterItem): item is { or: Condition[] } => 'or' in item;

/** Turns the plain condition at `i` into a group of itself and a new condition (or adds one to a group). */
export function addOr(items: FilterItem[], i: number, first: CatalogField): FilterItem[] {
  const item = items[i];
  const next = newCondition(first);
  return items.map((x, j) => (j !== i ? x : isGroup(item) ? { or: [...item.or, next] } : { or: [item, next] }));
}

/** Removes a condition (the `k`th of a group, or a plain item): a group of one becomes a plain condition. */
export function removeCondition(items: FilterItem[], i: number, k = 0): FilterItem[] {
  const item = items[i];
  if (!isGroup(item)) return items.filter((_, j) => j !== i);
  const rest = item.or.filter((_, j) => j !== k);
  if (rest.length === 0) return items.filter((_, j) => j !== i);
  return items.map((x, j) => (j !== i ? x : rest.length === 1 ? rest[0] : { or: rest }));
}

/** "Within the last" days: at least 1, an unreadable entry counts as 1. */
export function readDays(text: string): number {
  const n = Math.round(Number(text.trim()));
  return Number.isFinite(n) && text.trim() !== '' && n >= 1 ? n : 1;
}

/** A number field's value; money is stored in cents (commas ignored); null when unreadable. */
export function readNumber(text: string, money: boolean): number | null {
  const t = text.replace(/,/g, '').trim();
  if (t === '') return null;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  return money ? Math.round(n * 100) : n;
}

/** A chosen date value: an all-digit one is stored as a number (Unix seconds). */
export const readDateValue = (v: string): string | number => (/^\d+$/.test(v) ? Number(v) : v);

/** A chosen value of a choice field as stored: booleans as true/false, tag and company ids as numbers. */
export function readChoice(kind: string, v: string): unknown {
  if (kind === 'boolean') return v === 'true';
  if (kind === 'tags' || kind === 'company') return Number(v) as Id;
  return v;
}

/** Adds a new condition for the catalogue's first field. */
export const addFilter = (items: FilterItem[], first: CatalogField): FilterItem[] => [...items, newCondition(first)];

/** Replaces the condition at `i` (the `k`th of a group when `i` is a group). */
export function setCondition(items: FilterItem[], i: number, k: number, c: Condition): FilterItem[] {
  return items.map((x, j) => (j !== i ? x : isGroup(x) ? { or: x.or.map((y, m) => (m === k ? c : y)) } : c));
}

/** The value editor a condition takes. */
export type Editor = 'none' | 'days' | 'chips' | 'select' | 'date' | 'number' | 'money' | 'text';

export function editorFor(kind: string, op: string, hasChoices: boolean): Editor {
  if (noValue(op)) return 'none';
  if (op === 'within_last_days') return 'days';
  if (hasChoices) return op === 'in' ? 'chips' : 'select';
  if (kind === 'date') return 'date';
  if (kind === 'number') return 'number';
  if (kind === 'currency') return 'money';
  return 'text';
}

export interface ChoiceSources {
  tags: Iterable<{ id: Id; name: string }>;
  companies: Iterable<{ id: Id; name: string }>;
}

const companyChoiceLimit = 500;

/** A field's choices as [value as text, label]: tags, the first companies, Yes/No, else its options; null for none. */
export function choicesFor(f: CatalogField, src: ChoiceSources): [string, string][] | null {
  if (f.kind === 'tags') return [...src.tags].map((t) => [String(t.id), t.name]);
  if (f.kind === 'company') {
    const out: [string, string][] = [];
    for (const c of src.companies) {
      if (out.length === companyChoiceLimit) break;
      out.push([String(c.id), c.name]);
    }
    return out;
  }
  if (f.kind === 'boolean')
    return [
      ['true', 'Yes'],
      ['false', 'No'],
    ];
  return f.options && f.options.length > 0 ? f.options : null;
}

/** The chosen values of an "is any of" condition, as text. */
export function chosenList(value: unknown): string[] {
  if (Array.isArray(value)) return value.map(String);
  return value === undefined || value === null || value === '' ? [] : [String(value)];
}

/** Toggles one chip of an "is any of" condition. */
export function toggleChoice(value: unknown, v: string): string[] {
  const list = chosenList(value);
  return list.includes(v) ? list.filter((x) => x !== v) : [...list, v];
}

/** Date values offered for a condition: the fixed words, plus the condition's own value when it is another. */
export function dateChoices(value: unknown, label: (s: number) => string): [string, string][] {
  if (value === undefined || value === null || value === '') return dateValues;
  const v = String(value);
  if (dateValues.some(([x]) => x === v)) return dateValues;
  return [...dateValues, [v, typeof value === 'number' ? label(value) : v]];
}

/** How a money or number value reads back in its text field. */
export function numberText(value: unknown, money: boolean): string {
  if (typeof value !== 'number') return value === undefined || value === null ? '' : String(value);
  return String(money ? value / 100 : value);
}

/** The spec the backend runs. */
export function querySpec(filters: FilterItem[], sort: SortKey[], search: string | null = null) {
  return { filters, sort, search };
}

/** Fields a sort may use: every one but tags and multi-select ones. */
export const sortable = (f: CatalogField) => f.kind !== 'tags' && f.kind !== 'multi_select';
