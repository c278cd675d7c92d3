import { describe, expect, it } from 'vitest';
import type { Company, ContactSummary, Stage } from '../api/types';
import {
  sortTarget,
  cycleLocalSort,
  exportIds,
  exportTargets,
  firstOpenStage,
  readStored,
  isStringList,
  sortApplies,
  sortRows,
  subtitle,
  telUrl,
  toggleViewColumn,
  visibleColumns,
} from './list';

const row = (id: number, name: string, over: Partial<ContactSummary> = {}): ContactSummary => ({
  id,
  name,
  email: null,
  companyId: null,
  tagIds: [],
  lastContactedAt: null,
  createdAt: 100,
  lifecycle: 'lead',
  score: 0,
  source: null,
  ...over,
});

describe('sorting', () => {
  it('cycles ascending, descending, none; another column starts ascending', () => {
    let s = cycleLocalSort(null, 'name');
    expect(s).toEqual({ key: 'name', desc: false });
    s = cycleLocalSort(s, 'name');
    expect(s).toEqual({ key: 'name', desc: true });
    expect(cycleLocalSort(s, 'name')).toBeNull();
    expect(cycleLocalSort(s, 'email')).toEqual({ key: 'email', desc: false });
  });

  it('sends header clicks to the view’s sort under a view query or for custom columns, else sorts locally', () => {
    expect(sortTarget('name', false)).toBe('local');
    expect(sortTarget('company', true)).toBe('local');
    expect(sortTarget('lastContacted', true)).toEqual({ view: 'last_contacted_at' });
    expect(sortTarget('f:seats', false)).toEqual({ view: 'seats' });
  });

  it('leaves the plain list alone for ascending name, but not a searched one', () => {
    expect(sortApplies({ key: 'name', desc: false }, false)).toBe(false);
    expect(sortApplies({ key: 'name', desc: false }, true)).toBe(true);
    expect(sortApplies({ key: 'name', desc: true }, false)).toBe(true);
    expect(sortApplies(null, true)).toBe(false);
  });

  it('sorts texts by locale ignoring case and accents, times as numbers with none as 0, ties by id', () => {
    const companies = new Map<number, Company>([
      [1, { id: 1, name: 'beta' }],
      [2, { id: 2, name: 'Álpha' }],
    ]);
    const rows = [row(3, 'c', { companyId: 1, lastContactedAt: 50 }), row(1, 'a', { companyId: 2 }), row(2, 'b', { lastContactedAt: 10 })];
    expect(sortRows(rows, { key: 'company', desc: false }, companies).map((r) => r.id)).toEqual([2, 1, 3]);
    expect(sortRows(rows, { key: 'lastContacted', desc: true }, companies).map((r) => r.id)).toEqual([3, 2, 1]);
    expect(sortRows(rows, { key: 'created', desc: false }, companies).map((r) => r.id)).toEqual([1, 2, 3]);
  });
});

describe('columns', () => {
  const custom = [
    { key: 'size', showInList: true },
    { key: 'notes', showInList: false },
  ];
  it('shows a view’s list as it is, else built-ins not hidden then custom fields by preference', () => {
    expect(visibleColumns(['email', 'name'], ['email'], {}, custom)).toEqual(['email', 'name']);
    expect(visibleColumns([], ['email', 'name', 'tags'], {}, custom)).toEqual(['name', 'company', 'lastContacted', 'created', 'f:size']);
    expect(visibleColumns(null, [], { size: false, notes: true }, custom)).toEqual(['name', 'company', 'email', 'tags', 'lastContacted', 'created', 'f:notes']);
  });
  it('never leaves a view without a column', () => {
    expect(toggleViewColumn(['name'], 'name', false)).toEqual(['name']);
    expect(toggleViewColumn(['email'], 'email', false)).toEqual(['name']);
    expect(toggleViewColumn(['name'], 'f:size', true)).toEqual(['name', 'f:size']);
  });
  it('reads stored preferences, unreadable ones as empty', () => {
    expect(readStored('["email"]', isStringList, [])).toEqual(['email']);
    for (const raw of [null, '', '{', '[1]', '"x"']) expect(readStored(raw, isStringList, [])).toEqual([]);
  });
});

describe('export, subtitle, stage and phone', () => {
  it('exports the selection of two or more, else the listed ids while narrowed, else everything', () => {
    expect(exportIds(new Set([3, 1]), [1, 2, 3], false)).toEqual([1, 3]);
    expect(exportIds(new Set([1]), [1, 2], true)).toEqual([1, 2]);
    expect(exportIds(new Set([1]), [1, 2], false)).toBeNull();
  });
  it('asks a cut search again for every match, unless rows are selected', async () => {
    const asked: string[] = [];
    const all = async (q: string) => {
      asked.push(q);
      return [1, 2, 3, 4];
    };
    expect(await exportTargets(new Set(), [1, 2], true, 'ann', all)).toEqual([1, 2, 3, 4]);
    expect(await exportTargets(new Set([2, 1]), [1, 2], true, 'ann', all)).toEqual([1, 2]);
    expect(await exportTargets(new Set(), [1, 2], true, null, all)).toEqual([1, 2]);
    expect(asked).toEqual(['ann']);
  });
  it.each([
    [0, 0, false, null, ''],
    [10_000, 10_000, false, null, '10,000 contacts'],
    [40, 12, true, 12, '12 of 40 contacts'],
    [20_000, 5_000, true, 12_000, '5,000 of 20,000 contacts · first 5,000 of 12,000 matches'],
  ])('subtitle(%d, %d, %s, %s) = %j', (all, shown, narrowed, matches, want) => {
    expect(subtitle(all, shown, narrowed, matches)).toBe(want);
  });
  it('quick-adds a deal in the first open stage, none when there is no open stage', () => {
    const st = (id: number, kind: Stage['kind']): Stage => ({ id, pipelineId: 1, name: `s${id}`, position: id, kind, required: null, probability: 0 });
    expect(firstOpenStage([st(1, 'won'), st(2, 'open'), st(3, 'open')])?.id).toBe(2);
    expect(firstOpenStage([st(1, 'won'), st(2, 'lost')])).toBeUndefined();
  });
  it('dials digits and the plus sign only', () => {
    expect(telUrl('+1 (555) 010-2000')).toBe('tel:+15550102000');
  });
});
