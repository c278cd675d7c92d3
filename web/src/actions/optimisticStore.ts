import type { ContactSummary, Id } from '../api/types';
import { appStore, contactById, storeActions, type AppData } from '../store/appStore';

// Optimistic store changes that revert only what they set: a failed action gives back a field
// only where the store still holds the value it wrote, so a later successful change of the same
// record is never undone by an earlier failure.

type MapKey = 'tags' | 'companies' | 'deals' | 'followups';
type Rec = Record<string, unknown>;

function same(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  return JSON.stringify(a) === JSON.stringify(b);
}

function fieldsToRestore(now: Rec, set: Rec, before: Rec): Rec | null {
  const back: Rec = {};
  let any = false;
  for (const k of Object.keys(set)) {
    if (same(now[k], set[k])) {
      back[k] = before[k];
      any = true;
    }
  }
  return any ? back : null;
}

/** Merges `patch` into a map record; returns the revert. */
export function patchRecord(key: MapKey, id: Id, patch: Rec): () => void {
  const map = appStore.getState()[key] as Map<Id, unknown>;
  const cur = map.get(id) as Rec | undefined;
  if (!cur) return () => {};
  const before: Rec = {};
  for (const k of Object.keys(patch)) before[k] = cur[k];
  storeActions.upsert(key, { ...cur, ...patch } as never);
  return () => {
    const now = (appStore.getState()[key] as Map<Id, unknown>).get(id) as Rec | undefined;
    if (!now) return;
    const back = fieldsToRestore(now, patch, before);
    if (back) storeActions.upsert(key, { ...now, ...back } as never);
  };
}

/** Merges `patch` into a contact summary (moving it when the name changes); returns the revert. */
export function patchContact(id: Id, patch: Partial<ContactSummary>): () => void {
  const cur = contactById(id);
  if (!cur) return () => {};
  const before: Rec = {};
  for (const k of Object.keys(patch)) before[k] = (cur as unknown as Rec)[k];
  storeActions.upsertContact({ ...cur, ...patch });
  return () => {
    const now = contactById(id);
    if (!now) return;
    const back = fieldsToRestore(now as unknown as Rec, patch as Rec, before);
    if (back) storeActions.upsertContact({ ...now, ...(back as Partial<ContactSummary>) });
  };
}

/** Removes map records; the revert puts back only those still absent. */
export function removeRecords(key: MapKey, ids: Id[]): () => void {
  const map = appStore.getState()[key] as Map<Id, unknown>;
  const gone = ids.map((id) => map.get(id)).filter((r) => r !== undefined);
  for (const id of ids) storeActions.remove(key, id);
  return () => {
    const now = appStore.getState()[key] as Map<Id, unknown>;
    for (const r of gone) if (!now.has((r as { id: Id }).id)) storeActions.upsert(key, r as never);
  };
}

/** Removes contacts; the revert puts back only those still absent. */
export function removeContacts(ids: Id[]): () => void {
  const gone = ids.map((id) => contactById(id)).filter((c): c is ContactSummary => c !== undefined);
  storeActions.removeContacts(ids);
  return () => {
    for (const c of gone) if (!contactById(c.id)) storeActions.upsertContact(c);
  };
}

/** Replaces one list key of the store; the revert restores it only if nobody replaced it since. */
export function setList<K extends keyof AppData>(key: K, value: AppData[K]): () => void {
  const before = appStore.getState()[key];
  appStore.setState({ [key]: value } as Partial<AppData>);
  return () => {
    if (appStore.getState()[key] === value) appStore.setState({ [key]: before } as Partial<AppData>);
  };
}
