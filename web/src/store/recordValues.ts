import { useSyncExternalStore } from 'react';
import { api } from '../api/client';
import type { Id } from '../api/types';

// Custom and calculated field values, fetched on first read and batched: one `records_values`
// call per entity per animation frame, however many cells ask.

const values = new Map<string, Record<string, unknown>>();
const fetched = new Map<string, Set<string>>();
const pending = new Map<string, Map<Id, Set<string>>>();
const listeners = new Set<() => void>();
let version = 0;
let flushScheduled = false;

let schedule: (fn: () => void) => void = (fn) =>
  typeof requestAnimationFrame === 'function' ? requestAnimationFrame(() => fn()) : setTimeout(fn, 16);

/** Tests run the flush themselves. */
export function setFrameScheduler(s: (fn: () => void) => void): void {
  schedule = s;
}

const recordKey = (entity: string, id: Id) => `${entity}:${id}`;

function bump() {
  version++;
  for (const l of [...listeners]) l();
}

export function recordValuesVersion(): number {
  return version;
}

export function subscribeRecordValues(l: () => void): () => void {
  listeners.add(l);
  return () => listeners.delete(l);
}

/** The cached value; queues a fetch of a key never fetched for that record. */
export function readRecordValue(entity: string, id: Id, key: string): unknown {
  const rk = recordKey(entity, id);
  if (!fetched.get(rk)?.has(key)) request(entity, id, key);
  return values.get(rk)?.[key];
}

function request(entity: string, id: Id, key: string) {
  let q = pending.get(entity);
  if (!q) pending.set(entity, (q = new Map()));
  let keys = q.get(id);
  if (!keys) q.set(id, (keys = new Set()));
  keys.add(key);
  if (!flushScheduled) {
    flushScheduled = true;
    schedule(() => void flush());
  }
}

export async function flush(): Promise<void> {
  flushScheduled = false;
  const batches = [...pending.entries()];
  pending.clear();
  await Promise.all(
    batches.map(async ([entity, q]) => {
      const ids = [...q.keys()];
      const keys = [...new Set([...q.values()].flatMap((s) => [...s]))];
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

/** A cell's value: absent until fetched. The cell re-renders only when its own value changes,
 * not on every answer for other cells. Reading only queues a fetch (idempotent), so it is safe
 * during render. */
export function useRecordValue(entity: string, id: Id, key: string): unknown {
  const rk = recordKey(entity, id);
  const value = useSyncExternalStore(subscribeRecordValues, () => values.get(rk)?.[key]);
  if (!fetched.get(rk)?.has(key)) request(entity, id, key);
  return value;
}
