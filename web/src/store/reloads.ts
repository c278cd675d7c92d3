import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { appStore, contactSummary, storeActions } from './appStore';

// Re-reading parts of the store from the backend. The last answer to arrive wins.

export async function reloadFollowups(): Promise<void> {
  try {
    const list = await api.followupsList('active');
    appStore.setState({ followups: new Map((list ?? []).map((f) => [f.id, f])) });
  } catch (e) {
    showError(e);
  }
}

export async function reloadFollowupsAndPlanRuns(): Promise<void> {
  try {
    const [list, runs] = await Promise.all([api.followupsList('active'), api.planRuns()]);
    appStore.setState({
      followups: new Map((list ?? []).map((f) => [f.id, f])),
      planRuns: (runs ?? []) as never,
    });
  } catch (e) {
    showError(e);
  }
}

export async function refreshViewCounts(): Promise<void> {
  try {
    const pairs = await api.viewCounts();
    appStore.setState({ viewCounts: new Map(pairs ?? []) });
  } catch {
    // Counts are optional.
  }
}

export async function reloadDeal(id: Id): Promise<void> {
  try {
    storeActions.upsert('deals', await api.dealGet(id));
  } catch {
    // The deal may be gone; the screen keeps what it has.
  }
}

export async function reloadStages(): Promise<void> {
  try {
    appStore.setState({ stages: (await api.stagesList()) ?? [] });
  } catch (e) {
    showError(e);
  }
}

export type TouchedRecord = { entity: string; id: Id };

/** Re-reads the records an assistant action touched; failures one by one are ignored. */
export async function reloadRecords(list: TouchedRecord[]): Promise<void> {
  await Promise.all(
    list.map(async ({ entity, id }) => {
      try {
        if (entity === 'contact') storeActions.upsertContact(contactSummary(await api.contactGet(id)));
        else if (entity === 'deal') storeActions.upsert('deals', await api.dealGet(id));
        else if (entity === 'company') storeActions.upsert('companies', (await api.companyGet(id)).company);
      } catch {
        // One missing record does not stop the others.
      }
    }),
  );
  if (list.some((r) => r.entity === 'followup')) await reloadFollowups();
  // Timelines hang off contacts and deals; an open one reads its activities again.
  if (list.some((r) => r.entity === 'contact' || r.entity === 'deal')) {
    appStore.setState({ activityTick: appStore.getState().activityTick + 1 });
  }
  if (list.some((r) => r.entity === 'contact' || r.entity === 'tag')) {
    try {
      const tags = await api.tagList();
      appStore.setState({ tags: new Map((tags ?? []).map((t) => [t.id, t])) });
    } catch {
      // Tags stay as they were.
    }
  }
}
