import { useCallback, useEffect, useMemo, useState } from 'react';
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

/** The working state of an entity's list for the route's `view` id; edits go when the id changes. */
export function useViewState(entity: string, viewId: Id | null) {
  const views = useApp((s) => s.views);
  const view = useMemo(() => views.find((v) => v.id === viewId && v.entity === entity), [views, viewId, entity]);
  const [edits, setEdits] = useState<{ id: Id | null; edits: ViewEdits }>({ id: viewId, edits: null });
  useEffect(() => setEdits({ id: viewId, edits: null }), [viewId]);
  const own = edits.id === viewId ? edits.edits : null;
  const edit = useCallback((patch: Partial<ViewValues>) => setEdits((e) => ({ id: viewId, edits: { ...(e.id === viewId ? e.edits : null), ...patch } })), [viewId]);
  const revert = useCallback(() => setEdits({ id: viewId, edits: null }), [viewId]);
  return { view, values: currentValues(view, own), edits: own, dirty: isDirty(view, own), edit, revert };
}
