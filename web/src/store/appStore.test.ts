import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bootstrap } from '../api/types';
import { contact, deal, fakeApi, followup, settle } from './testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const shown = vi.hoisted(() => [] as unknown[]);
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown) => shown.push(e),
}));

const { appStore, applyBootstrap, boardPipeline, contactById, initialData, resetStore, storeActions } = await import('./appStore');
const { storeEventHandlers, onCaptureSaved } = await import('./events');
const values = await import('./recordValues');

beforeEach(() => {
  api.current = fakeApi();
  shown.length = 0;
  resetStore();
});
afterEach(() => vi.unstubAllGlobals());

const names = () => appStore.getState().contacts.map((c) => c.name);
const indexIsRight = () => appStore.getState().contacts.every((c, i) => appStore.getState().contactIndex.get(c.id) === i);

describe('applyBootstrap', () => {
  it('fills every key, null or absent lists becoming empty', () => {
    applyBootstrap({
      pipelines: null,
      stages: null,
      tags: [{ id: 3, name: 't', color: null }],
      companies: null,
      contacts: [contact(2, 'Anna'), contact(1, 'Bert')],
      deals: [deal(7, 1, 1)],
      followups: null,
      settings: { theme: 'dark' },
      dealActivity: [[7, 100]],
      views: null,
      retainerContactIds: [1],
    } as Bootstrap);
    const s = appStore.getState();
    expect(s.loaded).toBe(true);
    expect([s.pipelines, s.stages, s.lostReasons, s.fieldDefs, s.views, s.plans, s.planRuns, s.templates, s.snippets, s.products]).toEqual(Array(10).fill([]));
    expect([...s.tags.keys()]).toEqual([3]);
    expect(s.companies.size + s.followups.size).toBe(0);
    expect(s.deals.get(7)?.title).toBe('Deal 7');
    expect(names()).toEqual(['Anna', 'Bert']);
    expect([...s.contactIndex]).toEqual([
      [2, 0],
      [1, 1],
    ]);
    expect([...s.dealActivity]).toEqual([[7, 100]]);
    expect(s.dealStageSince.size).toBe(0);
    expect([...s.retainerContactIds]).toEqual([1]);
    expect(s.retainerCompanyIds.size).toBe(0);
    expect(s.settings).toEqual({ theme: 'dark' });
  });
});

describe('contacts in name order', () => {
  beforeEach(() => applyBootstrap({ contacts: [contact(1, 'anna'), contact(2, 'Bert'), contact(3, 'Carl')] } as Bootstrap));

  it('puts a new contact with an equal name after the existing ones; case and accents sort as equal', () => {
    storeActions.upsertContact(contact(4, 'Änna'));
    storeActions.upsertContact(contact(5, 'ANNA'));
    expect(names()).toEqual(['anna', 'Änna', 'ANNA', 'Bert', 'Carl']);
    expect(indexIsRight()).toBe(true);
  });

  it('keeps the index right through renames, removals and patches', () => {
    storeActions.upsertContact(contact(1, 'Zoe'));
    expect(names()).toEqual(['Bert', 'Carl', 'Zoe']);
    expect(indexIsRight()).toBe(true);
    storeActions.upsertContact(contact(6, 'Bea'));
    storeActions.removeContacts([2, 99]);
    expect(names()).toEqual(['Bea', 'Carl', 'Zoe']);
    expect(indexIsRight()).toBe(true);
    storeActions.patchContacts([3], (c) => ({ ...c, score: 9 }));
    expect(contactById(3)?.score).toBe(9);
    expect(contactById(2)).toBeUndefined();
  });
});

describe('boardPipelineId', () => {
  const pipelines = [
    { id: 1, name: 'A', position: 0, isDefault: false, archivedAt: null },
    { id: 2, name: 'B', position: 1, isDefault: true, archivedAt: null },
    { id: 3, name: 'C', position: 2, isDefault: false, archivedAt: 5 },
  ];
  const withStorage = (value: string | null, throws = false) =>
    vi.stubGlobal('localStorage', {
      getItem: () => {
        if (throws) throw new Error('denied');
        return value;
      },
      setItem: vi.fn(),
    });

  it.each([
    ['0', null],
    ['-3', null],
    ['x', null],
    ['', null],
    ['Infinity', null],
    ['2', 2],
  ])('stored %j reads as %j', (stored, want) => {
    withStorage(stored);
    expect(initialData().boardPipelineId).toBe(want);
  });

  it('unreadable storage counts as no choice', () => {
    withStorage('2', true);
    expect(initialData().boardPipelineId).toBeNull();
  });

  it.each([
    [1, 1],
    [3, 2], // archived → the default
    [42, 2], // missing → the default
  ])('chosen %d shows %d', (chosen, shownId) => {
    appStore.setState({ pipelines, boardPipelineId: chosen });
    expect(boardPipeline()?.id).toBe(shownId);
  });

  it('without a default the first active pipeline', () => {
    appStore.setState({ pipelines: pipelines.map((p) => ({ ...p, isDefault: false })), boardPipelineId: 3 });
    expect(boardPipeline()?.id).toBe(1);
  });
});

describe('events', () => {
  beforeEach(() => applyBootstrap({ contacts: [contact(1, 'A', { score: 10 }), contact(2, 'B', { score: 20 })] } as Bootstrap));

  it('scores:changed with a list patches only the listed contacts', async () => {
    await storeEventHandlers['scores:changed']({ scores: [[2, 55]] });
    expect(appStore.getState().contacts.map((c) => c.score)).toEqual([10, 55]);
    expect(api.current.bootstrap).not.toHaveBeenCalled();
  });

  it('scores:changed without a list applies a new snapshot', async () => {
    api.current.bootstrap.mockResolvedValue({ contacts: [contact(9, 'New')] });
    await storeEventHandlers['scores:changed']({});
    expect(names()).toEqual(['New']);
  });

  it('views:counts, duplicates:changed and update:available replace their keys', async () => {
    await storeEventHandlers['views:counts']([[4, 12]]);
    await storeEventHandlers['duplicates:changed']({ contacts: 3, companies: 1 });
    await storeEventHandlers['update:available']({ version: '1.1.0', notes: 'n' });
    const s = appStore.getState();
    expect([...s.viewCounts]).toEqual([[4, 12]]);
    expect(s.duplicateCounts).toEqual({ contacts: 3, companies: 1 });
    expect(s.update).toEqual({ version: '1.1.0', notes: 'n' });
  });

  it('followups:changed and rules:fired reload; a failed reload is shown once', async () => {
    api.current.followupsList.mockResolvedValue([followup(5)]);
    api.current.planRuns.mockResolvedValue([{ id: 1, planId: 2, status: 'running' }]);
    await storeEventHandlers['rules:fired'](null);
    expect(api.current.followupsList).toHaveBeenCalledWith('active');
    expect([...appStore.getState().followups.keys()]).toEqual([5]);
    expect(appStore.getState().planRuns).toHaveLength(1);
    api.current.followupsList.mockRejectedValue(new Error('down'));
    await storeEventHandlers['followups:changed'](null);
    expect(shown).toHaveLength(1);
  });

  it.each([
    ['contact', (s: ReturnType<typeof appStore.getState>) => [s.contacts.some((c) => c.id === 7), s.companies.has(30), s.tags.has(40), s.fresh.has('contact:7')]],
    ['deal', (s: ReturnType<typeof appStore.getState>) => [s.deals.has(7), s.companies.has(30), s.fresh.has('deal:7')]],
    ['followup', (s: ReturnType<typeof appStore.getState>) => [s.followups.has(7), s.fresh.has('followup:7')]],
    ['activity', (s: ReturnType<typeof appStore.getState>) => [s.activityTick === 1]],
  ])('capture:saved %s reloads and marks the record fresh', async (kind, check) => {
    api.current.contactGet.mockResolvedValue(contact(7, 'Cap'));
    api.current.companyList.mockResolvedValue([{ id: 30, name: 'Co' }]);
    api.current.tagList.mockResolvedValue([{ id: 40, name: 't', color: null }]);
    api.current.dealGet.mockResolvedValue(deal(7, 1, 1));
    api.current.followupsList.mockResolvedValue([followup(7)]);
    await onCaptureSaved({ kind, id: 7 });
    expect(check(appStore.getState()).every(Boolean)).toBe(true);
    expect(shown).toEqual([]);
  });

  it('capture:saved shows a failure', async () => {
    api.current.dealGet.mockRejectedValue(new Error('gone'));
    await onCaptureSaved({ kind: 'deal', id: 7 });
    expect(shown).toHaveLength(1);
  });
});

describe('record values', () => {
  let frame: (() => void) | null = null;
  let now = 0;
  beforeEach(() => {
    values.resetRecordValuesForTests();
    values.setValueTimers({
      now: () => now,
      after: (fn) => {
        frame = fn;
      },
    });
  });
  // Time passes until the reads have settled, then the pending timer runs.
  const runFrame = async () => {
    now += values.settleMs;
    const f = frame;
    frame = null;
    f?.();
    await settle();
  };

  it('reads that keep coming wait for a settled window, at most maxWaitMs; cells gone by then are not asked', async () => {
    api.current.recordsValues.mockResolvedValue({});
    const shown = values.markShown('contact', 3);
    for (let step = 0; step < 3; step++) {
      values.readRecordValue('contact', 100 + step, 'a'); // a plain read is always fetched
      values.readCellValue('contact', 3, 'b'); // a cell still on screen
      values.readCellValue('contact', 50 + step, 'b'); // cells scrolled away before the reads settled
      now += 20;
      const f = frame;
      frame = null;
      f?.();
      await settle();
      expect(api.current.recordsValues).not.toHaveBeenCalled();
    }
    await runFrame();
    expect(api.current.recordsValues).toHaveBeenCalledTimes(1);
    expect(api.current.recordsValues.mock.calls[0][1]).toEqual([100, 3, 101, 102]);
    shown();
    // Under a steady stream of reads the batch still goes at maxWaitMs.
    api.current.recordsValues.mockClear();
    const start = now;
    while (now - start < values.maxWaitMs) {
      values.readRecordValue('contact', 200 + (now - start), 'a');
      now += 10;
      const f = frame;
      frame = null;
      f?.();
      await settle();
    }
    expect(api.current.recordsValues).toHaveBeenCalledTimes(1);
  });

  it('40 records × 3 keys in one frame → one call; a missing value is not asked again', async () => {
    api.current.recordsValues.mockResolvedValue({ '1': { a: 'x' } });
    for (let id = 1; id <= 40; id++) for (const k of ['a', 'b', 'c']) values.readRecordValue('contact', id, k);
    await runFrame();
    expect(api.current.recordsValues).toHaveBeenCalledTimes(1);
    const [entity, ids, keys] = api.current.recordsValues.mock.calls[0];
    expect([entity, ids.length, keys]).toEqual(['contact', 40, ['a', 'b', 'c']]);
    expect(values.readRecordValue('contact', 1, 'a')).toBe('x');
    expect(values.readRecordValue('contact', 2, 'b')).toBeUndefined();
    expect(frame).toBeNull();
  });

  it('a failed request is asked again on the next read; after setRecordValue the next read fetches', async () => {
    api.current.recordsValues.mockRejectedValueOnce(new Error('busy')).mockResolvedValue({ '5': { a: 1 } });
    values.readRecordValue('deal', 5, 'a');
    await runFrame();
    expect(values.readRecordValue('deal', 5, 'a')).toBeUndefined();
    await runFrame();
    expect(values.readRecordValue('deal', 5, 'a')).toBe(1);
    expect(api.current.recordsValues).toHaveBeenCalledTimes(2);
    values.setRecordValue('deal', 5, 'a', 2);
    expect(values.readRecordValue('deal', 5, 'b')).toBeUndefined();
    expect(values.readRecordValue('deal', 5, 'a')).toBe(2);
    await runFrame();
    expect(api.current.recordsValues).toHaveBeenCalledTimes(3);
  });
});
