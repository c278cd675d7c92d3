import { availableParallelism } from 'node:os';

// Files at once, each against a backend of its own. A file keeps about three cores busy (the
// browser's renderer, the sanitized backend, the runner), so more workers than that only slow
// every file down; QV_E2E_WORKERS sets the number.
export function e2eWorkers(): number {
  const set = Number.parseInt(process.env.QV_E2E_WORKERS ?? '', 10);
  if (Number.isInteger(set) && set > 0) return set;
  return Math.max(1, Math.min(2, Math.floor(availableParallelism() / 3)));
}
