import { api } from '../api/client';
import type { ContactSummary, Id } from '../api/types';
import { contactById, contactSummary, storeActions } from '../store/appStore';
import { offerUndo, optimistic } from './undo';
import { patchContact, removeContacts } from './optimisticStore';
import { type Rec, plain } from './common';

// Contacts and tags.

export async function createContact(input: Rec) {
  return plain(async () => {
    const c = await api.contactCreate(input);
    storeActions.upsertContact(contactSummary(c));
    storeActions.markFresh(`contact:${c.id}`);
    return c;
  });
}

const summaryKeys = ['name', 'email', 'companyId', 'tagIds', 'lifecycle', 'source'] as const;

export async function updateContact(id: Id, patch: Rec) {
  const shown: Partial<ContactSummary> = {};
  for (const k of summaryKeys) if (k in patch) (shown as Rec)[k] = patch[k] ?? null;
  if ('tagIds' in shown && shown.tagIds === null) shown.tagIds = [];
  let revert = () => {};
  return optimistic(
    () => (revert = patchContact(id, shown)),
    async () => {
      const c = await api.contactUpdate(id, patch);
      storeActions.upsertContact(contactSummary(c));
      return c;
    },
    () => revert(),
  );
}

export function storeContact(c: ContactSummary): void {
  storeActions.upsertContact(contactSummary(c));
}

export async function deleteContacts(ids: Id[]) {
  if (ids.length === 0) return undefined;
  const name = contactById(ids[0])?.name ?? 'contact';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeContacts(ids)),
    async () => {
      if (ids.length === 1) await api.contactDelete(ids[0]);
      else await api.contactsBulkDelete(ids);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(ids.length === 1 ? `deleted ${name}` : `deleted ${ids.length} contacts`, async () => {
    const restored = await api.contactRestore(ids);
    for (const c of restored ?? []) storeActions.upsertContact(contactSummary(c));
  });
  return true;
}

export async function tagContacts(ids: Id[], tagId: Id, add = true) {
  const reverts: (() => void)[] = [];
  return optimistic(
    () => {
      for (const id of ids) {
        const c = contactById(id);
        if (!c) continue;
        const has = c.tagIds.includes(tagId);
        const tagIds = add ? (has ? c.tagIds : [...c.tagIds, tagId]) : c.tagIds.filter((t) => t !== tagId);
        reverts.push(patchContact(id, { tagIds }));
      }
    },
    async () => {
      await api.contactsBulkTag(ids, tagId, add);
      return true;
    },
    () => reverts.forEach((r) => r()),
  );
}

export async function createTag(name: string) {
  return plain(async () => {
    const t = await api.tagCreate(name);
    storeActions.upsert('tags', t);
    return t;
  });
}
