import { toast } from 'sonner';
import { api } from '../api/client';
import { ApiError } from '../api/errors';
import type { Followup, Id } from '../api/types';
import { nowSeconds } from '../format/dates';
import { storeActions } from '../store/appStore';
import { reloadFollowupsAndPlanRuns } from '../store/reloads';
import { offerUndo, optimistic } from './undo';
import { patchRecord, removeRecords } from './optimisticStore';
import { type Rec, st, plain, openCompose } from './common';
import { askNotificationsOnce } from './notifications';

// Follow-ups.

export async function createFollowup(input: Rec) {
  const f = await plain(() => api.followupCreate(input));
  if (!f) return undefined;
  storeActions.upsert('followups', f);
  storeActions.markFresh(`followup:${f.id}`);
  void askNotificationsOnce();
  return f;
}

export async function setFollowupDone(id: Id, done = true) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, { doneAt: done ? nowSeconds() : null })),
    async () => {
      const f = await api.followupComplete(id, done);
      storeActions.upsert('followups', f);
      if (done && (f.planRunId != null || f.repeat != null)) void reloadFollowupsAndPlanRuns();
      return f;
    },
    () => revert(),
  );
}

export async function completeFollowup(id: Id) {
  const before: Followup | undefined = st().followups.get(id);
  const f = await setFollowupDone(id, true);
  if (!f) return undefined;
  offerUndo('completed follow-up', async () => {
    if (!(await setFollowupDone(id, false))) throw new ApiError('internal', 'The follow-up could not be reopened');
  });
  if (before && before.kind === 'email' && before.planStepId != null) {
    const step = st()
      .plans.flatMap((p) => p.steps ?? [])
      .find((x) => x.id === before.planStepId);
    toast('Email step done', {
      description: "Write it from the step's template?",
      duration: 10_000,
      action: { label: 'Compose', onClick: () => openCompose(before.contactId, before.dealId, step?.templateId ?? null) },
    });
  }
  return f;
}

export async function snoozeFollowup(id: Id, due: number) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, { dueAt: due, notifiedAt: null })),
    async () => {
      const f = await api.followupSnooze(id, due);
      storeActions.upsert('followups', f);
      return f;
    },
    () => revert(),
  );
}

export async function updateFollowup(id: Id, patch: Rec) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, patch)),
    async () => {
      const f = await api.followupUpdate(id, patch);
      storeActions.upsert('followups', f);
      return f;
    },
    () => revert(),
  );
}

export async function deleteFollowup(id: Id) {
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeRecords('followups', [id])),
    async () => {
      await api.followupDelete(id);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo('deleted follow-up', async () => {
    const f = await api.followupRestore(id);
    if (f) storeActions.upsert('followups', f);
  });
  return true;
}
