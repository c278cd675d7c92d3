import { useCallback, useEffect, useMemo } from 'react';
import { useStore } from 'zustand';
import { createStore } from 'zustand/vanilla';
import type { Id, SavedView } from '../api/types';
import { useApp } from '../store/appStore';
import type { FilterItem, SortKey } from './conditions';

// A list's view working state: the open view and the user's unsaved edits of it.

export interface ViewValues {
  filters: FilterItem[];
  sort: SortKey[];
  columns: string[];
}

export type ViewEdits = Partial<ViewValues> | null;

export function viewValues(view: SavedView | undefined): ViewValues {
  return {
    filters: (view?.filters as FilterItem[] | null | undefined) ?? [],
    sort: view?.sort ?? [],
    columns: view?.columns ?? [],
  };
}

/** The edits, else the view's values, else empty lists. */
export function currentValues(view: SavedView | undefined, edits: ViewEdits): ViewValues {
  return { ...viewValues(view), ...(edits ?? {}) };
}

/** Edits exist and differ from the view's values, compared as JSON. */
export function isDirty(view: SavedView | undefined, edits: ViewEdits): boolean {
  if (!edits) return false;
  return JSON.stringify(currentValues(view, edits)) !== JSON.stringify(viewValues(view));
}

// Shared by the list and its tools, one entry per entity; an entry for another view id counts as no edits.
const editsStore = createStore<Record<string, { id: Id | null; edits: ViewEdits }>>(() => ({}));

/** The working state of an entity's list for the route's `view` id; edits go when the id changes. */
export function useViewState(entity: string, viewId: Id | null) {
  const views = useApp((s) => s.views);
  const view = useMemo(() => views.find((v) => v.id === viewId && v.entity === entity), [views, viewId, entity]);
  const entry = useStore(editsStore, (s) => s[entity]);
  useEffect(() => {
    const e = editsStore.getState()[entity];
    if (e && e.id !== viewId) editsStore.setState({ [entity]: { id: viewId, edits: null } });
  }, [entity, viewId]);
  const own = entry && entry.id === viewId ? entry.edits : null;
  const edit = useCallback(
    (patch: Partial<ViewValues>) =>
      editsStore.setState((s) => {
        const e = s[entity];
        return { [entity]: { id: viewId, edits: { ...(e && e.id === viewId ? e.edits : null), ...patch } } };
      }),
    [entity, viewId],
  );
  const revert = useCallback(() => editsStore.setState({ [entity]: { id: viewId, edits: null } }), [entity, viewId]);
  const values = useMemo(() => currentValues(view, own), [view, own]);
  return { view, values, edits: own, dirty: isDirty(view, own), edit, revert };
}

/** A sort on another field keeps the direction; "Default" (empty) clears it. */
export function chooseSortField(sort: SortKey[], field: string): SortKey[] {
  return field === '' ? [] : [{ field, desc: sort[0]?.desc ?? false }];
}

/** The plain list of an entity's records. */
export const listRoute = (entity: string) => (entity === 'deal' ? '/deals' : entity === 'company' ? '/companies' : '/contacts');

/**
 * The order of the entity's views (by position) with `view` swapped with its neighbour one step
 * up (-1) or down (1); null at the ends.
 */
export function neighbourOrder(views: SavedView[], view: SavedView, step: -1 | 1): Id[] | null {
  const ids = views
    .filter((v) => v.entity === view.entity)
    .sort((a, b) => (a.position ?? 0) - (b.position ?? 0) || a.id - b.id)
    .map((v) => v.id);
  const i = ids.indexOf(view.id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  [ids[i], ids[j]] = [ids[j], ids[i]];
  return ids;
}

export { cycleSort } from '../records/listSort';
