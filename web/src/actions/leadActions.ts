import { api } from '../api/client';
import { ApiError, showError } from '../api/errors';
import type { Deal, Id } from '../api/types';
import { contactById, storeActions } from '../store/appStore';
import { offerUndo, optimistic } from './undo';
import { patchContact } from './optimisticStore';
import { type Rec, openStagePrompt, stageRefusal } from './common';
import { updateContact } from './contactActions';

// Leads: qualify into a deal, or archive.

export async function qualifyLead(contactId: Id, patch: Rec = {}): Promise<Deal | undefined> {
  const revert = patchContact(contactId, { lifecycle: 'qualified' });
  try {
    const d = await api.leadQualify(contactId, undefined, patch);
    storeActions.upsert('deals', d);
    storeActions.markFresh(`deal:${d.id}`);
    return d;
  } catch (e) {
    revert();
    const refusal = stageRefusal(e);
    if (refusal) openStagePrompt(refusal, (details) => qualifyLead(contactId, { ...patch, ...details }));
    else showError(e);
    return undefined;
  }
}

export async function archiveLead(contactId: Id, reason?: string | null) {
  const name = contactById(contactId)?.name ?? 'lead';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = patchContact(contactId, { lifecycle: 'archived' })),
    async () => {
      await api.leadArchive(contactId, reason);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(`archived ${name}`, async () => {
    if (!(await updateContact(contactId, { lifecycle: 'lead' }))) throw new ApiError('internal', 'The lead could not be restored');
  });
  return true;
}
