import { useCallback, useEffect, useRef, useState } from 'react';
import { showError } from '../api/errors';
import { useShallow } from 'zustand/react/shallow';
import { useApp, type AppData } from '../store/appStore';

/**
 * The one way a screen loads server state it does not keep in the store. Only the answer to the
 * newest inputs is kept: answers to older inputs, or arriving after unmount, are dropped, so no
 * component writes its own stale-answer guard (the linter refuses one).
 */
export interface LatestOptions {
  /**
   * Start after a timer (zero-length for true, else that many milliseconds), so a burst of input
   * changes asks once.
   */
  defer?: boolean | number;
  /**
   * Store state whose change asks again: a tick or map the store updates when a backend event
   * or another screen changes the records behind the answer; a list is compared item by item.
   * The store stays the one source.
   */
  watch?: (s: AppData) => unknown;
  /** What a failure of the newest run does; the error toast by default. */
  onError?: (e: unknown) => void;
  /** Forget the previous answer as soon as the inputs change, instead of keeping it until the new one lands. */
  reset?: boolean;
}

export interface Latest<T> {
  /** The newest answer; null before the first one and while there is nothing to run. */
  data: T | null;
  /** A run for the current inputs has not answered yet. */
  loading: boolean;
  /** Asks again with the same inputs (after a change this screen made). */
  reload: () => void;
  /**
   * Replaces the answer locally, e.g. with what a save returned. A run in flight still lands
   * after it, unless `dropPending` says its answer may predate the change.
   */
  set: (next: T | null | ((prev: T | null) => T | null), dropPending?: boolean) => void;
}

const nothing = () => 0;

export function useLatestState<T>(run: (() => Promise<T>) | null, deps: unknown[], options: LatestOptions = {}): Latest<T> {
  const { defer = false, watch, onError = showError, reset = false } = options;
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(run !== null);
  const [asked, setAsked] = useState(0);
  const dropped = useRef(0);
  const watched = useApp(useShallow(watch ?? nothing));
  useEffect(() => {
    let live = true;
    const epoch = dropped.current;
    if (!run) {
      setData(null);
      setLoading(false);
      return;
    }
    if (reset) setData(null);
    setLoading(true);
    const go = () =>
      run().then(
        (r) => {
          if (!live || epoch !== dropped.current) return;
          setData(() => r);
          setLoading(false);
        },
        (e: unknown) => {
          if (!live || epoch !== dropped.current) return;
          setLoading(false);
          onError(e);
        },
      );
    const t = defer !== false ? setTimeout(go, defer === true ? 0 : defer) : undefined;
    if (defer === false) void go();
    return () => {
      live = false;
      clearTimeout(t);
    };
    // The caller names the inputs; `run` and `onError` are new closures on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, run === null, watched, asked]);
  const reload = useCallback(() => setAsked((n) => n + 1), []);
  const set = useCallback((next: T | null | ((prev: T | null) => T | null), dropPending = false) => {
    if (dropPending) {
      dropped.current++;
      setLoading(false);
    }
    setData(next as never);
  }, []);
  return { data, loading, reload, set };
}

/** The answer of `run` for the newest inputs, for screens that need nothing else; see `useLatestState`. */
export function useLatest<T>(run: (() => Promise<T>) | null, deps: unknown[], options: boolean | LatestOptions = false): T | null {
  return useLatestState(run, deps, typeof options === 'boolean' ? { defer: options } : options).data;
}
