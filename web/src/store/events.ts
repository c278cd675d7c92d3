import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { emitEvent, hasBackend, isNativeApp, onEvent } from '../backend/transport';
import { appStore, applyBootstrap, contactSummary, storeActions } from './appStore';
import { reloadFollowups, reloadFollowupsAndPlanRuns } from './reloads';

// What backend events do to the store. The frame subscribes them while it is mounted.

type Handler = (payload: unknown) => void | Promise<void>;

export async function reloadBootstrap(): Promise<void> {
  try {
    applyBootstrap(await api.bootstrap());
  } catch (e) {
    showError(e, 'Could not open the database');
  }
}

export async function onCaptureSaved(payload: unknown): Promise<void> {
  const { kind, id } = (payload ?? {}) as { kind?: string; id?: Id };
  if (id === undefined) return;
  try {
    if (kind === 'contact') {
      const contact = await api.contactGet(id);
      const [companies, tags] = await Promise.all([api.companyList(), api.tagList()]);
      appStore.setState({
        companies: new Map((companies ?? []).map((c) => [c.id, c])),
        tags: new Map((tags ?? []).map((t) => [t.id, t])),
      });
      storeActions.upsertContact(contactSummary(contact));
      storeActions.markFresh(`contact:${id}`);
    } else if (kind === 'deal') {
      const [companies, deal] = await Promise.all([api.companyList(), api.dealGet(id)]);
      appStore.setState({ companies: new Map((companies ?? []).map((c) => [c.id, c])) });
      storeActions.upsert('deals', deal);
      storeActions.markFresh(`deal:${id}`);
    } else if (kind === 'activity') {
      appStore.setState({ activityTick: appStore.getState().activityTick + 1 });
    } else if (kind === 'followup') {
      const list = await api.followupsList('active');
      appStore.setState({ followups: new Map((list ?? []).map((f) => [f.id, f])) });
      storeActions.markFresh(`followup:${id}`);
    }
  } catch (e) {
    showError(e);
  }
}

export const storeEventHandlers: Record<string, Handler> = {
  'views:counts': (p) => {
    appStore.setState({ viewCounts: new Map((p as [Id, number][] | null) ?? []) });
  },
  'duplicates:changed': (p) => {
    const d = (p ?? {}) as { contacts?: number; companies?: number };
    appStore.setState({ duplicateCounts: { contacts: d.contacts ?? 0, companies: d.companies ?? 0 } });
  },
  'followups:changed': () => reloadFollowups(),
  'rules:fired': () => reloadFollowupsAndPlanRuns(),
  'scores:changed': (p) => {
    const scores = (p as { scores?: [Id, number][] | null } | null)?.scores;
    if (!scores) return reloadBootstrap();
    const byId = new Map(scores);
    storeActions.patchContacts([...byId.keys()], (c) => ({ ...c, score: byId.get(c.id)! }));
  },
  'update:available': (p) => {
    const u = p as { version: string; notes: string } | null;
    if (u && typeof u.version === 'string') appStore.setState({ update: { version: u.version, notes: u.notes ?? '' } });
  },
};

/**
 * Subscribes the store's handlers (and `navigate` to the router); returns the cleanup. Nothing
 * is subscribed without a backend; `capture:saved` only in the desktop window.
 */
export function subscribeStoreEvents(navigate: (route: string) => void): () => void {
  const subs: Promise<() => void>[] = [];
  if (hasBackend()) {
    for (const [name, h] of Object.entries(storeEventHandlers)) subs.push(onEvent(name, ({ payload }) => void h(payload)));
    subs.push(onEvent('navigate', ({ payload }) => typeof payload === 'string' && navigate(payload)));
  }
  if (isNativeApp()) {
    subs.push(onEvent('capture:saved', ({ payload }) => void onCaptureSaved(payload)));
    // The desktop keeps a reminder's route clicked before the page listened, until this.
    void Promise.all(subs).then(
      () => emitEvent('frame:ready', null),
      () => {},
    );
  }
  return () => {
    for (const s of subs) void s.then((off) => off());
  };
}
