import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bootstrap } from '../api/types';
import { ApiError } from '../api/errors';
import { contact, deal, fakeApi, followup, stage } from '../store/testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const shown = vi.hoisted(() => [] as unknown[]);
const toasts = vi.hoisted(() => ({ list: [] as { text: string; opts?: any }[], dismissed: [] as unknown[] }));
const theme = vi.hoisted(() => ({ applied: [] as string[] }));
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown) => shown.push(e),
}));
vi.mock('sonner', () => {
  const toast = Object.assign(
    (text: string, opts?: unknown) => {
      toasts.list.push({ text, opts });
      return toasts.list.length;
    },
    {
      dismiss: (id: unknown) => toasts.dismissed.push(id),
      success: (text: string, opts?: unknown) => toasts.list.push({ text, opts }),
    },
  );
  return { toast };
});
vi.mock('../theme/theme', () => ({
  applyTheme: (p: string) => theme.applied.push(p),
  isDark: () => false,
}));

const { appStore, applyBootstrap, resetStore } = await import('../store/appStore');
const R = await import('./records');
const { undoLast, offerUndo } = await import('./undo');

const s = () => appStore.getState();
const names = () => s().contacts.map((c) => c.name);
const lastToast = () => toasts.list[toasts.list.length - 1];
const deferred = <T>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
};

beforeEach(() => {
  api.current = fakeApi();
  shown.length = 0;
  toasts.list.length = 0;
  toasts.dismissed.length = 0;
  theme.applied.length = 0;
  resetStore();
});

describe('contacts', () => {
  beforeEach(() => applyBootstrap({ contacts: [contact(1, 'Anna'), contact(2, 'Bert'), contact(3, 'Carl'), contact(4, 'Dora')] } as Bootstrap));

  it('deleting one calls contact_delete and offers "Deleted Anna"', async () => {
    await R.deleteContacts([1]);
    expect(api.current.contactDelete).toHaveBeenCalledWith(1);
    expect(api.current.contactsBulkDelete).not.toHaveBeenCalled();
    expect(lastToast().text).toBe('Deleted Anna');
  });

  it('deleting three uses the bulk command; Undo restores all three in name order', async () => {
    await R.deleteContacts([3, 1, 2]);
    expect(api.current.contactsBulkDelete).toHaveBeenCalledWith([3, 1, 2]);
    expect(names()).toEqual(['Dora']);
    expect(lastToast().text).toBe('Deleted 3 contacts');
    expect(lastToast().opts.action.label).toBe('Undo');
    api.current.contactRestore.mockResolvedValue([contact(3, 'Carl'), contact(1, 'Anna'), contact(2, 'Bert')]);
    lastToast().opts.action.onClick();
    await vi.waitFor(() => expect(names()).toEqual(['Anna', 'Bert', 'Carl', 'Dora']));
    expect(api.current.contactRestore).toHaveBeenCalledWith([3, 1, 2]);
    // The toast's Undo took the entry: a later undo has nothing to replay.
    await undoLast();
    expect(lastToast().text).toBe('Nothing to undo');
    expect(api.current.contactRestore).toHaveBeenCalledTimes(1);
  });

  it('a failed delete puts back only contacts that are still absent', async () => {
    const d = deferred<null>();
    api.current.contactsBulkDelete.mockReturnValue(d.promise);
    const pending = R.deleteContacts([1, 2]);
    R.storeContact(contact(2, 'Bert again'));
    d.reject({ code: 'db', message: 'database error: busy' });
    await pending;
    expect(names()).toEqual(['Anna', 'Bert again', 'Carl', 'Dora']);
    expect(shown).toHaveLength(1);
    expect(s().undo).toHaveLength(0);
  });

  it('a failed update reverts and shows one error', async () => {
    api.current.contactUpdate.mockRejectedValue({ code: 'validation', message: 'bad' });
    const r = await R.updateContact(1, { name: 'Zed', email: null });
    expect(r).toBeUndefined();
    expect(names()).toEqual(['Anna', 'Bert', 'Carl', 'Dora']);
    expect(shown).toHaveLength(1);
  });

  it('an earlier failure does not undo a later success of the same field', async () => {
    const first = deferred<unknown>();
    api.current.contactUpdate.mockReturnValueOnce(first.promise).mockResolvedValueOnce({ ...contact(1, 'Second'), phone: null });
    const a = R.updateContact(1, { name: 'First' });
    await R.updateContact(1, { name: 'Second' });
    first.reject({ code: 'db', message: 'database error: locked' });
    await a;
    expect(names()).toContain('Second');
    expect(names()).not.toContain('Anna');
    expect(shown).toHaveLength(1);
  });

  it('tagging adds as a set and removes', async () => {
    R.storeContact(contact(1, 'Anna', { tagIds: [5] }));
    await R.tagContacts([1, 2], 5);
    expect([s().contacts[0].tagIds, s().contacts[1].tagIds]).toEqual([[5], [5]]);
    await R.tagContacts([1], 5, false);
    expect(s().contacts[0].tagIds).toEqual([]);
  });
});

describe('undo stack', () => {
  it('a 21st entry drops the oldest; undoLast runs the newest and says "Undone"', async () => {
    const ran: number[] = [];
    for (let i = 1; i <= 21; i++) offerUndo(`did ${i}`, async () => void ran.push(i));
    expect(s().undo).toHaveLength(20);
    expect(s().undo[0].label).toBe('did 2');
    await undoLast();
    expect(ran).toEqual([21]);
    expect(toasts.dismissed).toEqual([21]);
    expect(lastToast().text).toBe('Undone');
  });

  it('a failing undo shows the error', async () => {
    offerUndo('did it', async () => {
      throw new ApiError('not_found', 'deal not found');
    });
    await undoLast();
    expect(shown).toHaveLength(1);
    expect(s().undo).toHaveLength(0);
  });
});

describe('deals', () => {
  beforeEach(() =>
    applyBootstrap({
      stages: [stage(1, 'open'), stage(2, 'open'), stage(3, 'won'), stage(4, 'lost')],
      deals: [deal(10, 1, 1), deal(11, 1, 2), deal(12, 1, 3), deal(20, 2, 1), deal(21, 2, 2)],
    } as Bootstrap),
  );

  it.each([
    [1, 2, 1.5],
    [null, 4, 3],
    [7, null, 8],
    [null, null, 1],
  ])('positionBetween(%j, %j) = %j', (a, b, want) => {
    expect(R.positionBetween(a, b)).toBe(want);
  });

  it('shows the move at once, closes by the target kind, applies rebalanced before the deal', async () => {
    const d = deferred<unknown>();
    api.current.dealMove.mockReturnValue(d.promise);
    const moving = R.moveDeal(11, 3, null, null);
    expect(s().deals.get(11)).toMatchObject({ stageId: 3, position: 1 });
    expect(s().deals.get(11)!.closedAt).toBeGreaterThan(0);
    d.resolve({
      deal: deal(11, 3, 1, { closedAt: 99 }),
      rebalanced: [
        [11, 5],
        [30, 2],
      ],
    });
    await moving;
    expect(s().deals.get(11)).toMatchObject({ stageId: 3, position: 1, closedAt: 99 });
    expect(s().dealStageSince.get(11)).toBeGreaterThan(0);
    expect(api.current.dealMove).toHaveBeenCalledWith(11, 3, null, null, undefined);
  });

  it('treats a null rebalanced as empty', async () => {
    api.current.dealMove.mockResolvedValue({ deal: deal(10, 2, 3), rebalanced: null });
    expect(await R.moveDeal(10, 2, 21, null)).toMatchObject({ stageId: 2, position: 3 });
  });

  it('undo moves the deal back between its old neighbours without a new entry and restores the lost reason', async () => {
    applyBootstrap({
      stages: [stage(1, 'open'), stage(4, 'lost')],
      deals: [deal(10, 1, 1), deal(11, 4, 2, { lostReasonId: 7, lostNote: 'price', closedAt: 50 }), deal(12, 1, 3)],
    } as Bootstrap);
    // Deal 11 sits in the lost stage; move it to the open stage between 10 and 12.
    api.current.dealMove.mockResolvedValueOnce({ deal: deal(11, 1, 2, { lostReasonId: null }), rebalanced: [] });
    await R.moveDeal(11, 1, 10, 12);
    expect(s().undo.map((e) => e.label)).toEqual(['moved Deal 11']);
    api.current.dealMove.mockResolvedValueOnce({ deal: deal(11, 4, 1, { lostReasonId: 7, lostNote: 'price' }), rebalanced: [] });
    await undoLast();
    expect(api.current.dealMove).toHaveBeenLastCalledWith(11, 4, null, null, { lostReasonId: 7, lostNote: 'price' });
    expect(s().undo).toHaveLength(0);
    expect(s().deals.get(11)).toMatchObject({ stageId: 4, lostReasonId: 7 });
  });

  it('undo picks the neighbours around the old position', async () => {
    api.current.dealMove.mockResolvedValueOnce({ deal: deal(11, 2, 3), rebalanced: [] });
    await R.moveDeal(11, 2, 21, null);
    api.current.dealMove.mockResolvedValueOnce({ deal: deal(11, 1, 2), rebalanced: [] });
    await undoLast();
    // Old position 2 in stage 1: between deal 10 (1) and deal 12 (3).
    expect(api.current.dealMove).toHaveBeenLastCalledWith(11, 1, 10, 12, undefined);
  });

  it('a required-fields refusal reverts, opens the prompt, and resume repeats with the merged patch', async () => {
    api.current.dealMove.mockRejectedValueOnce({ code: 'required_fields', message: 'Won needs value', stageId: 3, fields: ['value'] });
    await R.moveDeal(10, 3, null, null, { patch: { notes: 'n' } });
    expect(s().deals.get(10)).toMatchObject({ stageId: 1, position: 1, closedAt: null });
    const p = s().requiredPrompt!;
    expect(p).toMatchObject({ kind: 'fields', stageId: 3, fields: ['value'], dealId: 10 });
    expect(shown).toHaveLength(0);
    api.current.dealMove.mockResolvedValueOnce({ deal: deal(10, 3, 1, { valueCents: 500 }), rebalanced: [] });
    await p.resume({ valueCents: 500 });
    expect(s().requiredPrompt).toBeNull();
    expect(api.current.dealMove).toHaveBeenLastCalledWith(10, 3, null, null, { notes: 'n', valueCents: 500 });
    expect(s().deals.get(10)!.stageId).toBe(3);
  });

  it('a lost-reason refusal opens the lost prompt; cancelling leaves the deal in place', async () => {
    api.current.dealMove.mockRejectedValueOnce({ code: 'lost_reason_required', message: 'Choose why Deal 10 was lost', stageId: 4 });
    await R.moveDeal(10, 4, null, null);
    expect(s().requiredPrompt).toMatchObject({ kind: 'lost', stageId: 4, fields: [] });
    appStore.setState({ requiredPrompt: null });
    expect(s().deals.get(10)).toMatchObject({ stageId: 1, position: 1 });
  });

  it.each([
    [140.4, 100],
    [-3, 0],
    [49.5, 50],
  ])('updateStage with probability %d sends %d', async (given, sent) => {
    await R.updateStage(1, '', '', given);
    expect(api.current.stageUpdate).toHaveBeenCalledWith(1, '', '', sent);
    expect(s().stages.find((x) => x.id === 1)).toMatchObject({ probability: sent, name: 'Stage 1', kind: 'open' });
  });
});

describe('follow-ups', () => {
  it('completing an e-mail plan step offers "Compose" for 10 s with the step template', async () => {
    applyBootstrap({
      followups: [followup(5, { kind: 'email', planStepId: 8, contactId: 3, dealId: 4 })],
      plans: [{ id: 1, name: 'P', description: null, mode: 'fixed', stageIds: [], steps: [{ id: 8, templateId: 77 } as never] }],
    } as unknown as Bootstrap);
    api.current.followupComplete.mockResolvedValue(followup(5, { doneAt: 10 }));
    await R.completeFollowup(5);
    const t = toasts.list.find((x) => x.text === 'Email step done')!;
    expect(t.opts).toMatchObject({ description: "Write it from the step's template?", duration: 10_000 });
    expect(t.opts.action.label).toBe('Compose');
    t.opts.action.onClick();
    expect(s().compose).toEqual({ contactId: 3, dealId: 4, templateId: 77 });
    expect(s().undo.map((e) => e.label)).toEqual(['completed follow-up']);
  });

  it('a plain follow-up offers no Compose', async () => {
    applyBootstrap({ followups: [followup(5)] } as Bootstrap);
    api.current.followupComplete.mockResolvedValue(followup(5, { doneAt: 10 }));
    await R.completeFollowup(5);
    expect(toasts.list.map((x) => x.text)).toEqual(['Completed follow-up']);
  });
});

describe('settings', () => {
  it('theme applies the theme; menuBar calls apply_prefs; a failure restores the old value', async () => {
    appStore.setState({ settings: { theme: 'light', menuBar: 'true' } });
    await R.setSetting('theme', 'dark');
    expect(theme.applied).toEqual(['dark']);
    expect(api.current.settingsSet).toHaveBeenCalledWith('theme', 'dark');
    api.current.settingsSet.mockRejectedValueOnce({ code: 'db', message: 'x' });
    await R.setSetting('menuBar', 'false');
    expect(s().settings.menuBar).toBe('true');
    expect(api.current.applyPrefs).toHaveBeenCalledTimes(1);
    await R.setSetting('dockBadge', 'true');
    expect(api.current.applyPrefs).toHaveBeenCalledTimes(2);
    expect(shown).toHaveLength(1);
  });
});
