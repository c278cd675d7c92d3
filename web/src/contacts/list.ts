import type { Company, ContactSummary, Id, Stage } from '../api/types';
import { countSubtitle, headerSortTarget, type LocalSort } from '../records/listSort';
import { nameCollator } from '../store/appStore';

export { cycleLocalSort, type LocalSort } from '../records/listSort';

// The contacts list's pure parts: sorts, columns, export ids, subtitles.

export const searchLimit = 5000;

/** The backend sort field of a built-in column, when it has one. */
export const backendSortField: Record<string, string> = {
  name: 'name',
  email: 'email',
  lastContacted: 'last_contacted_at',
  created: 'created_at',
};

/**
 * Where a header click goes: the view's sort (by its backend field) while a view query runs or
 * for a custom column (`f:{key}`), else the local sort.
 */
export function sortTarget(columnId: string, viewQuery: boolean): { view: string } | 'local' {
  return headerSortTarget(columnId, viewQuery, backendSortField);
}

/** Whether a local sort changes the plain list: ascending name on an unsearched list is its own order. */
export function sortApplies(sort: LocalSort | null, searching: boolean): sort is LocalSort {
  return !!sort && !(sort.key === 'name' && !sort.desc && !searching);
}

/** Rows in the column's order (texts by locale, base sensitivity; times as numbers), ties by id. */
export function sortRows(rows: ContactSummary[], sort: LocalSort, companies: Map<Id, Company>): ContactSummary[] {
  const text = (c: ContactSummary): string => {
    if (sort.key === 'company') return c.companyId != null ? (companies.get(c.companyId)?.name ?? '') : '';
    if (sort.key === 'email') return c.email ?? '';
    return c.name;
  };
  const num = (c: ContactSummary): number => (sort.key === 'created' ? c.createdAt : (c.lastContactedAt ?? 0));
  const byNumber = sort.key === 'created' || sort.key === 'lastContacted';
  const dir = sort.desc ? -1 : 1;
  return [...rows].sort((a, b) => {
    const c = byNumber ? num(a) - num(b) : nameCollator.compare(text(a), text(b));
    return c !== 0 ? c * dir : a.id - b.id;
  });
}

export const builtInColumns = ['name', 'company', 'email', 'tags', 'lastContacted', 'created'] as const;
export const builtInLabels: Record<string, string> = {
  name: 'Name',
  company: 'Company',
  email: 'Email',
  tags: 'Tags',
  lastContacted: 'Last contacted',
  created: 'Created',
};
/** Catalogue keys the built-in columns already show. */
export const builtInKeys: ReadonlySet<string> = new Set(['name', 'email', 'company_id', 'tags', 'last_contacted_at', 'created_at']);

export const hiddenKey = 'quorvane.contacts.columns';
export const fieldColumnsKey = 'quorvane.contacts.fieldColumns';

/** A stored JSON preference; anything unreadable counts as empty. */
export function readStored<T>(raw: string | null, check: (v: unknown) => v is T, empty: T): T {
  if (!raw) return empty;
  try {
    const v = JSON.parse(raw) as unknown;
    return check(v) ? v : empty;
  } catch {
    return empty;
  }
}
export const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
export const isFlagMap = (v: unknown): v is Record<string, boolean> => !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'boolean');

/**
 * The shown column ids: a view's non-empty column list as it is; else the built-ins not hidden,
 * then the custom columns shown by preference (absent keys follow `showInList`).
 */
export function visibleColumns(viewColumns: string[] | null, hidden: string[], fieldPrefs: Record<string, boolean>, custom: { key: string; showInList: boolean }[]): string[] {
  if (viewColumns && viewColumns.length > 0) return viewColumns;
  const out: string[] = builtInColumns.filter((c) => c === 'name' || !hidden.includes(c));
  for (const f of custom) if (fieldPrefs[f.key] ?? f.showInList) out.push(`f:${f.key}`);
  return out;
}

/** A view's column list with `id` ticked or unticked; an empty result keeps just Name. */
export function toggleViewColumn(current: string[], id: string, on: boolean): string[] {
  const next = on ? (current.includes(id) ? current : [...current, id]) : current.filter((c) => c !== id);
  return next.length === 0 ? ['name'] : next;
}

/**
 * What Export hands over: the selection when more than one row is selected; else every listed
 * id while searching or filtering; else null (everything).
 */
export function exportIds(selected: Set<Id>, listed: Id[], narrowed: boolean): Id[] | null {
  if (selected.size > 1) return listed.filter((id) => selected.has(id));
  return narrowed ? listed : null;
}

/**
 * Export ids, with a cut search asked again without a limit: its listed rows are only the first
 * matches, and the export stands for all of them. `cutQuery` is the search text when the list
 * was cut, else null.
 */
export async function exportTargets(
  selected: Set<Id>,
  listed: Id[],
  narrowed: boolean,
  cutQuery: string | null,
  searchAll: (query: string) => Promise<Id[]>,
): Promise<Id[] | null> {
  if (selected.size <= 1 && cutQuery !== null) return searchAll(cutQuery);
  return exportIds(selected, listed, narrowed);
}

const grouping = new Intl.NumberFormat('en-US');

/** "10,000 contacts"; "12 of 40 contacts" while narrowed, with " · first 5,000 of 12,000 matches" when cut. */
export function subtitle(all: number, shown: number, narrowed: boolean, matches: number | null): string {
  let s = countSubtitle(all, shown, narrowed, 'contacts');
  if (s && narrowed && matches !== null && matches > shown) s += ` · first ${grouping.format(shown)} of ${grouping.format(matches)} matches`;
  return s;
}

/** The stage a quick-added deal goes to: the first open stage in store order. */
export function firstOpenStage(stages: Stage[]): Stage | undefined {
  return stages.find((s) => s.kind === 'open');
}

/** `tel:` with only digits and "+" kept. */
export function telUrl(phone: string): string {
  return `tel:${phone.replace(/[^\d+]/g, '')}`;
}
