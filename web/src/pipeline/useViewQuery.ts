import { useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id, SavedView } from '../api/types';

export interface QuerySpec {
  filters: unknown[];
  sort: { field: string; desc: boolean }[];
  search: string | null;
}

export const viewSpec = (v: SavedView): QuerySpec => ({ filters: v.filters ?? [], sort: v.sort ?? [], search: null });

/**
 * The deal ids a saved view's query returns, asked again when the query or the store's deals
 * change. Answers to older inputs are dropped; a failure keeps the previous result. Null
 * without a query; empty until the first answer.
 */
export function useViewQuery(spec: QuerySpec | null, deals: unknown): Set<Id> | null {
  const [ids, setIds] = useState<Set<Id>>(() => new Set());
  const seq = useRef(0);
  useEffect(() => {
    if (!spec) return;
    const n = ++seq.current;
    const t = setTimeout(() => {
      api.recordsQuery('deal', spec).then(
        (r) => {
          if (n === seq.current) setIds(new Set(((r as { ids?: Id[] } | null)?.ids ?? []) as Id[]));
        },
        (e) => {
          if (n === seq.current) showError(e);
        },
      );
    }, 0);
    return () => clearTimeout(t);
  }, [spec, deals]);
  return spec ? ids : null;
}
