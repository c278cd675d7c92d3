import { api } from '../api/client';
import type { Id, LooseRecord } from '../api/types';
import { storeActions } from '../store/appStore';
import { offerUndo, optimistic } from './undo';
import { patchRecord, removeRecords } from './optimisticStore';
import { type Rec, st, plain } from './common';

// Companies.

export async function createCompany(input: Rec) {
  return plain(async () => {
    const c = await api.companyCreate(input);
    storeActions.upsert('companies', c);
    storeActions.markFresh(`company:${c.id}`);
    return c;
  });
}

export async function updateCompany(id: Id, patch: Rec) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('companies', id, patch)),
    async () => {
      const c = await api.companyUpdate(id, patch);
      storeActions.upsert('companies', c);
      return c;
    },
    () => revert(),
  );
}

export async function deleteCompany(id: Id) {
  const name = st().companies.get(id)?.name ?? 'company';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeRecords('companies', [id])),
    async () => {
      await api.companyDelete(id);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(`deleted ${name}`, async () => {
    const c = (await api.companyRestore(id)) as LooseRecord | null;
    if (c) storeActions.upsert('companies', c as never);
  });
  return true;
}
