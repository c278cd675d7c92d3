import { useCallback, useEffect, useState } from 'react';
import { showError } from '../api/errors';
import { useApp, type AppData } from '../store/appStore';

/**
 * The one way a screen loads server state it does not keep in the store. Only the answer to the
 * newest inputs is kept: answers to older inputs, or arriving after unmount, are dropped, so no
 * component writes its own stale-answer guard (the linter refuses one).
 */
export interface LatestOptions {
  /** Start after a zero-length timer, so a burst of input changes in one task asks once. */
  defer?: boolean;
  /**
   * Store state whose change asks again: a tick or map the store updates when a backend event
   * or another screen changes the records behind the answer. The store stays the one source.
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
  /** Replaces the answer locally, e.g. with what a save returned. */
  set: (next: T | null | ((prev: T | null) => T | null)) => void;
}

const nothing = () => 0;

export function useLatestState<T>(run: (() => Promise<T>) | null, deps: unknown[], options: LatestOptions = {}): Latest<T> {
  const { defer = false, watch, onError = showError, reset = false } = options;
  const [data, setData] = useState<T | null>(null);
  const [loading, setLoading] = useState(run !== null);
  const [asked, setAsked] = useState(0);
  const watched = useApp(watch ?? nothing);
  useEffect(() => {
    let live = true;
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
          if (!live) return;
          setData(() => r);
          setLoading(false);
        },
        (e: unknown) => {
          if (!live) return;
          setLoading(false);
          onError(e);
        },
      );
    const t = defer ? setTimeout(go, 0) : undefined;
    if (!defer) void go();
    return () => {
      live = false;
      clearTimeout(t);
    };
    // The caller names the inputs; `run` and `onError` are new closures on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, run === null, watched, asked]);
  const reload = useCallback(() => setAsked((n) => n + 1), []);
  const set = useCallback((next: T | null | ((prev: T | null) => T | null)) => setData(next as never), []);
  return { data, loading, reload, set };
}

/** The answer of `run` for the newest inputs, for screens that need nothing else; see `useLatestState`. */
export function useLatest<T>(run: (() => Promise<T>) | null, deps: unknown[], options: boolean | LatestOptions = false): T | null {
  return useLatestState(run, deps, typeof options === 'boolean' ? { defer: options } : options).data;
}
