import { useMemo, type Dispatch, type SetStateAction } from 'react';
import type { SortState } from './RecordTable';

// Header sorts shared by the lists: a local sort kept by the screen, or the view state's sort
// that the backend's query applies.

/** One key of a view's sort, as the backend's query takes it. */
export interface SortKey {
  field: string;
  desc: boolean;
}

/** A click on a column's sort: ascending, then descending, then no sort. */
export function cycleSort(sort: SortKey[], field: string): SortKey[] {
  const cur = sort[0];
  if (!cur || cur.field !== field) return [{ field, desc: false }];
  return cur.desc ? [] : [{ field, desc: true }];
}

export interface LocalSort {
  key: string;
  desc: boolean;
}

/** Another column → ascending; ascending → descending; descending → no sort. */
export function cycleLocalSort(sort: LocalSort | null, key: string): LocalSort | null {
  if (!sort || sort.key !== key) return { key, desc: false };
  return sort.desc ? null : { key, desc: true };
}

/**
 * Where a header click goes: the view's sort (by the column's backend field) while a view query
 * runs, or always for a custom column (`f:{key}`); else the local sort.
 */
export function headerSortTarget(columnId: string, viewQuery: boolean, backendFields: Record<string, string>): { view: string } | 'local' {
  const custom = columnId.startsWith('f:') ? columnId.slice(2) : null;
  const field = custom ?? backendFields[columnId];
  return (viewQuery || custom) && field ? { view: field } : 'local';
}

/** The header mark for the view's first sort key: a built-in column by its backend field, or a shown custom column. */
export function viewSortState(sort: { field: string; desc: boolean }[], backendFields: Record<string, string>, columns: { id: string }[]): SortState | null {
  const s = sort[0];
  if (!s) return null;
  const builtIn = Object.entries(backendFields).find(([, f]) => f === s.field)?.[0];
  if (builtIn) return { key: builtIn, desc: s.desc };
  return columns.some((c) => c.id === `f:${s.field}`) ? { key: `f:${s.field}`, desc: s.desc } : null;
}

/**
 * A list's header sorting: a click goes to the local sort or to the view's sort (see
 * `headerSortTarget`); the mark shows the view's sort under a query, else the local one.
 */
export function useHeaderSort(o: {
  underQuery: boolean;
  viewSort: SortKey[];
  editSort: (sort: SortKey[]) => void;
  backendFields: Record<string, string>;
  columns: { id: string }[];
  localSort: LocalSort | null;
  setLocalSort: Dispatch<SetStateAction<LocalSort | null>>;
}): { onSort: (columnId: string) => void; sortState: SortState | null } {
  const { underQuery, viewSort, editSort, backendFields, columns, localSort, setLocalSort } = o;
  const onSort = (columnId: string) => {
    const target = headerSortTarget(columnId, underQuery, backendFields);
    if (target === 'local') setLocalSort((s) => cycleLocalSort(s, columnId));
    else editSort(cycleSort(viewSort, target.view));
  };
  const sortState = useMemo(() => (underQuery ? viewSortState(viewSort, backendFields, columns) : localSort), [underQuery, viewSort, backendFields, columns, localSort]);
  return { onSort, sortState };
}

const grouping = new Intl.NumberFormat('en-US');

/** "10,000 {noun}"; "12 of 40 {noun}" while narrowed; nothing when there are none. */
export function countSubtitle(all: number, shown: number, narrowed: boolean, noun: string): string {
  if (all === 0) return '';
  return narrowed ? `${grouping.format(shown)} of ${grouping.format(all)} ${noun}` : `${grouping.format(all)} ${noun}`;
}
