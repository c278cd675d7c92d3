import { customDateLabel } from '../fields/dates';
import { formatMoney } from '../format/money';
import type { CatalogField } from './conditions';

// Extra columns for custom and calculated fields, and how their cells read.

export interface CustomColumn {
  id: string;
  key: string;
  label: string;
  kind: string;
  width: string;
  sortable: boolean;
  numeric: boolean;
}

const narrow = new Set(['number', 'currency', 'date']);

export function customColumns(catalog: CatalogField[], builtIn: ReadonlySet<string>): CustomColumn[] {
  return catalog
    .filter((f) => (f.custom || f.calculated) && !builtIn.has(f.key))
    .map((f) => ({
      id: `f:${f.key}`,
      key: f.key,
      label: f.label,
      kind: f.kind,
      width: narrow.has(f.kind) ? '110px' : 'minmax(110px, 1fr)',
      sortable: f.kind !== 'tags' && f.kind !== 'multi_select',
      numeric: f.kind === 'number' || f.kind === 'currency',
    }));
}

const twoDecimals = new Intl.NumberFormat(undefined, { maximumFractionDigits: 2 });

/** A cell's text; `currency` is the deal's, else the settings currency. */
export function formatCell(field: Pick<CatalogField, 'kind' | 'options'>, value: unknown, currency: string): string {
  if (value === null || value === undefined || value === '') return '';
  if (Array.isArray(value)) return value.join(', ');
  switch (field.kind) {
    case 'currency':
      return typeof value === 'number' ? formatMoney(value, currency) : String(value);
    case 'date':
      return typeof value === 'number' ? customDateLabel(value) : String(value);
    case 'boolean':
      return value ? 'Yes' : 'No';
    case 'number':
      return typeof value === 'number' ? twoDecimals.format(value) : String(value);
    case 'select':
      return field.options?.find(([v]) => v === value)?.[1] ?? String(value);
    default:
      return String(value);
  }
}

/**
 * The custom columns of a list without a column menu: exactly those the open view's `columns`
 * name (as `f:{key}` or the bare key, in the view's order); when it names none, those whose
 * field definition has `showInList`, in catalogue order.
 */
export function shownCustomColumns<C extends { id: string }>(columns: C[], viewColumns: string[] | null | undefined, showInList: ReadonlySet<string>): C[] {
  if (viewColumns && viewColumns.length > 0) {
    const byId = new Map(columns.map((c) => [c.id, c]));
    const out: C[] = [];
    for (const v of viewColumns) {
      const c = byId.get(v.startsWith('f:') ? v : `f:${v}`);
      if (c && !out.includes(c)) out.push(c);
    }
    return out;
  }
  return columns.filter((c) => showInList.has(c.id.slice(2)));
}
