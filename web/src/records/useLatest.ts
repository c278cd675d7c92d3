import { useEffect, useRef, useState } from 'react';
import { showError } from '../api/errors';

/**
 * The answer of `run` for the newest inputs: answers to older inputs are dropped, a failure
 * shows the error toast. `defer` starts the run after a zero-length timer, so a burst of input
 * changes in one task asks once. Null while there is nothing to run.
 */
export function useLatest<T>(run: (() => Promise<T>) | null, deps: unknown[], defer = false): T | null {
  const [found, setFound] = useState<T | null>(null);
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    if (!run) {
      setFound(null);
      return;
    }
    const go = () =>
      run().then(
        (r) => mine === seq.current && setFound(() => r),
        (e) => mine === seq.current && showError(e),
      );
    if (!defer) {
      go();
      return;
    }
    const t = setTimeout(go, 0);
    return () => clearTimeout(t);
    // The caller names the inputs.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return found;
}
