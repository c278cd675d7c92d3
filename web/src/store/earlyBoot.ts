import { api } from '../api/client';
import type { Bootstrap } from '../api/types';

// The snapshot asked for as the page starts, before the app's own script has loaded, so the
// answer travels while that script downloads and compiles. Taken once by the main window's
// start; a retry asks again.

let early: Promise<Bootstrap> | null = null;
let askedAt = 0;

export function fetchBootstrapEarly(): void {
  askedAt = performance.now();
  early = api.bootstrap();
  early.catch(() => undefined); // the start reads the failure
}

/** The early request and when it was made, once; null when none is pending. */
export function takeEarlyBootstrap(): { snapshot: Promise<Bootstrap>; at: number } | null {
  const p = early;
  early = null;
  return p ? { snapshot: p, at: askedAt } : null;
}
