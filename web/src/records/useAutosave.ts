import { useCallback, useEffect, useRef, useState } from 'react';
import { ms } from '../theme/motion';

/**
 * Saves a value 500 ms after its last change, never an unchanged one; `saved` shows for
 * 1,200 ms after each save. A change still pending when the owner goes away is saved at once;
 * `flush` saves a pending change now (for work that must see it stored first).
 */
export function useAutosave<T>(value: T, save: (v: T) => Promise<unknown>, delay = 500) {
  const [saved, setSaved] = useState(false);
  const baseline = useRef(value);
  const latest = useRef({ value, save });
  latest.current = { value, save };
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const hold = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  const flush = useCallback(async () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    const { value: v, save: fn } = latest.current;
    if (Object.is(v, baseline.current)) return;
    baseline.current = v;
    await fn(v);
    if (!mounted.current) return;
    setSaved(true);
    clearTimeout(hold.current);
    hold.current = setTimeout(() => mounted.current && setSaved(false), ms.savedHold);
  }, []);

  useEffect(() => {
    if (Object.is(value, baseline.current)) return;
    clearTimeout(timer.current);
    timer.current = setTimeout(() => void flush(), delay);
  }, [value, delay, flush]);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(hold.current);
      if (timer.current !== undefined) void flush();
    };
  }, [flush]);

  const reset = useCallback((v: T) => {
    clearTimeout(timer.current);
    timer.current = undefined;
    baseline.current = v;
  }, []);

  return { saved, reset, flush };
}
