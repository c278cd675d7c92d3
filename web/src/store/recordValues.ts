import { useEffect, useSyncExternalStore } from 'react';
import { api } from '../api/client';
import type { Id } from '../api/types';

// Custom and calculated field values, fetched on first read, cached per record and batched:
// one `records_values` call per entity once the reads settle (`settleMs` without a new one, or
// `maxWaitMs` after the first), for the records whose cells are still on screen then. A list
// scrolled quickly asks once for the window it stops at, not once per step.

export const settleMs = 80;
export const maxWaitMs = 400;

const values = new Map<string, Record<string, unknown>>();
const fetched = new Map<string, Set<string>>();
// Per entity: record id → the keys asked and whether only cells asked (dropped once unmounted).
const pending = new Map<string, Map<Id, { keys: Set<string>; cellsOnly: boolean }>>();
// Record key → number of mounted cells showing one of its values.
const mounted = new Map<string, number>();
const listeners = new Set<() => void>();
let version = 0;
let flushScheduled = false;
let firstAt = 0;
let lastAt = 0;

export interface ValueTimers {
  now: () => number;
  after: (fn: () => void, ms: number) => void;
}
let timers: ValueTimers = {
  now: () => performance.now(),
  after: (fn, ms) => void setTimeout(fn, ms),
};

/** Tests drive time and the timer themselves. */
export function setValueTimers(t: ValueTimers): void {
  timers = t;
}

const recordKey = (entity: string, id: Id) => `${entity}:${id}`;

function bump() {
  version++;
  for (const l of [...listeners]) l();
}

export function subscribeRecordValues(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** The cached value; queues a fetch of a key never fetched for that record. */
export function readRecordValue(entity: string, id: Id, key: string): unknown {
  const rk = recordKey(entity, id);
  if (!fetched.get(rk)?.has(key)) request(entity, id, key, false);
  return values.get(rk)?.[key];
}

function request(entity: string, id: Id, key: string, cell: boolean) {
  let q = pending.get(entity);
  if (!q) pending.set(entity, (q = new Map()));
  let entry = q.get(id);
  if (!entry) q.set(id, (entry = { keys: new Set(), cellsOnly: cell }));
  entry.keys.add(key);
  if (!cell) entry.cellsOnly = false;
  const now = timers.now();
  lastAt = now;
  if (!flushScheduled) {
    flushScheduled = true;
    firstAt = now;
    timers.after(check, settleMs);
  }
}

// Flushes once the reads have settled, or the oldest has waited maxWaitMs.
function check() {
  const now = timers.now();
  const quiet = now - lastAt;
  const waited = now - firstAt;
  if (quiet < settleMs && waited < maxWaitMs) {
    timers.after(check, Math.min(settleMs - quiet, maxWaitMs - waited));
    return;
  }
  void flush();
}

export async function flush(): Promise<void> {
  flushScheduled = false;
  const batches = [...pending.entries()];
  pending.clear();
  await Promise.all(
    batches.map(async ([entity, q]) => {
      // Cells scrolled away before the reads settled ask again when they come back.
      const ids = [...q.entries()].filter(([id, e]) => !e.cellsOnly || (mounted.get(recordKey(entity, id)) ?? 0) > 0).map(([id]) => id);
      if (ids.length === 0) return;
      const keys = [...new Set(ids.flatMap((id) => [...q.get(id)!.keys]))];
      let answer: Record<string, Record<string, unknown>> | null;
      try {
        answer = await api.recordsValues(entity, ids, keys);
      } catch {
        return; // Asked again on the next read.
      }
      for (const id of ids) {
        const rk = recordKey(entity, id);
        const got = answer?.[String(id)];
        if (got) values.set(rk, { ...values.get(rk), ...got });
        let f = fetched.get(rk);
        if (!f) fetched.set(rk, (f = new Set()));
        for (const k of keys) f.add(k);
      }
      bump();
    }),
  );
}

/** Stores a value saved with `custom_set`; the record's keys are fetched again on the next read. */
export function setRecordValue(entity: string, id: Id, key: string, value: unknown): void {
  const rk = recordKey(entity, id);
  values.set(rk, { ...values.get(rk), [key]: value });
  fetched.delete(rk);
  bump();
}

/** Drops the cache of one entity, or of all. */
export function clearRecordValues(entity?: string): void {
  for (const m of [values, fetched]) {
    for (const k of [...m.keys()]) if (!entity || k.startsWith(`${entity}:`)) m.delete(k);
  }
  bump();
}

/** Marks a record's values as shown by a mounted cell until the returned function runs. */
export function markShown(entity: string, id: Id): () => void {
  const rk = recordKey(entity, id);
  mounted.set(rk, (mounted.get(rk) ?? 0) + 1);
  return () => {
    const n = (mounted.get(rk) ?? 1) - 1;
    if (n <= 0) mounted.delete(rk);
    else mounted.set(rk, n);
  };
}

/** A cell's value: absent until fetched. The cell re-renders only when its own value changes,
 * not on every answer for other cells. Reading only queues a fetch (idempotent), so it is safe
 * during render; the fetch is made only if the cell is still mounted when the reads settle. */
export function useRecordValue(entity: string, id: Id, key: string): unknown {
  const rk = recordKey(entity, id);
  const value = useSyncExternalStore(subscribeRecordValues, () => values.get(rk)?.[key]);
  useEffect(() => markShown(entity, id), [entity, id]);
  readCellValue(entity, id, key);
  return value;
}

/** A cell's read: queues a fetch that is dropped when no cell of the record is mounted by then. */
export function readCellValue(entity: string, id: Id, key: string): unknown {
  const rk = recordKey(entity, id);
  if (!fetched.get(rk)?.has(key)) request(entity, id, key, true);
  return values.get(rk)?.[key];
}

/** Test helper: the state between tests. */
export function resetRecordValuesForTests(): void {
  pending.clear();
  mounted.clear();
  flushScheduled = false;
  clearRecordValues();
}
