import { describe, expect, it } from 'vitest';
import type { Deal, Followup, Id, Pipeline, Stage } from '../api/types';
import { deal, followup, stage } from '../store/testing';
import { briefingTitle, dealsToday, dealsTodayMemo, dueFollowups, dueSubtitle, segmentTip, todayScope, wholeMoney, type DealInputs } from './today';

// Fixed now: Wednesday 16 December 2026, 15:00 local time (the tests run in Europe/Berlin).
const now = new Date(2026, 11, 16, 15, 0, 0);
const t = Math.floor(now.getTime() / 1000);
const day = 86_400;
const at = (h: number, m: number, dayOffset = 0) => Math.floor(new Date(2026, 11, 16 + dayOffset, h, m).getTime() / 1000);

const byId = <T extends { id: Id }>(list: T[]) => new Map(list.map((r) => [r.id, r]));
const named = (s: Stage, name: string, over: Partial<Stage> = {}): Stage => ({ ...s, name, ...over });

function inputs(deals: Deal[], stages: Stage[], over: Partial<DealInputs> = {}): DealInputs {
  return {
    deals: byId(deals),
    stages,
    followups: new Map(),
    dealStageSince: new Map(),
    dealActivity: new Map(),
    staleSetting: undefined,
    scope: null,
    ...over,
  };
}

describe('due follow-ups', () => {
  it('splits overdue from due later today, by due time, and leaves out done and tomorrow', () => {
    const list: Followup[] = [
      followup(1, { dueAt: at(23, 59) }),
      followup(2, { dueAt: t - 60 }),
      followup(3, { dueAt: t - 3 * day }),
      followup(4, { dueAt: at(0, 0, 1) }),
      followup(5, { dueAt: t - 10, doneAt: t }),
      followup(6, { dueAt: at(16, 0) }),
    ];
    const due = dueFollowups(list, now);
    expect(due.overdue.map((f) => f.id)).toEqual([3, 2]);
    expect(due.later.map((f) => f.id)).toEqual([6, 1]);
    expect(dueSubtitle(due)).toBe('2 overdue, 2 due later today');
    expect(dueSubtitle(dueFollowups([followup(1, { dueAt: t - 60 }), followup(2, { dueAt: at(23, 59) })], now))).toBe('1 overdue, 1 due later today');
    expect(dueSubtitle(dueFollowups([followup(1, { dueAt: at(9, 0, 1) })], now))).toBe('Nothing due');
    expect(dueSubtitle(dueFollowups([followup(1, { dueAt: at(20, 0) })], now))).toBe('1 due later today');
  });

  it('names the briefing thread by the local date', () => {
    expect(briefingTitle(new Date(2026, 0, 5, 0, 30))).toBe('Briefing 2026-01-05');
  });
});

describe('deals needing attention', () => {
  const proposal = named(stage(2, 'open'), 'Proposal', { healthAmberDays: 7, healthRedDays: 14 });
  const unnamed = named(stage(3, 'open'), '  ', { healthRedDays: 5 });
  const won = stage(4, 'won');
  const stages = [named(stage(1, 'open'), 'Lead'), proposal, unnamed, won];
  // A follow-up on a deal gives it a next step.
  const next = (dealId: Id, id = 100 + dealId) => followup(id, { dealId, dueAt: t + day });

  it('gives each deal its reason and colour', () => {
    const deals = [
      deal(1, 2, 1, { createdAt: t - 30 * day }), // stale and red
      deal(2, 2, 2, { createdAt: t - 30 * day }), // red only
      deal(3, 3, 3, { createdAt: t - 30 * day }), // red in an unnamed stage
      deal(4, 1, 4, { createdAt: t - day }), // no next step
      deal(5, 1, 5, { createdAt: t - day }), // fine
      deal(6, 4, 6, { createdAt: t - 90 * day }), // won: never listed
    ];
    const out = dealsToday(
      inputs(deals, stages, {
        followups: byId([next(2), next(3), next(5), followup(200, { dealId: 4, doneAt: t })]),
        dealStageSince: new Map([
          [1, t - 20 * day],
          [2, t - 20 * day],
          [3, t - 6 * day],
        ]),
        dealActivity: new Map([
          [1, t - 21 * day],
          [2, t - 2 * day],
          [3, t - day],
        ]),
      }),
      now,
    );
    const rows = Object.fromEntries(out.attention.map((r) => [r.deal.id, [r.reason, r.warn]]));
    expect(rows).toEqual({
      1: ['Quiet for 21 days', false],
      2: ['20 days in Proposal', true],
      3: ['6 days in this stage', true],
      4: ['No next step planned', false],
    });
    expect(out.attention.map((r) => r.deal.id)).toEqual([1, 2, 3, 4]);
  });

  it('puts stale deals first by oldest activity, then the rest by days in stage', () => {
    const deals = [1, 2, 3, 4, 5].map((id) => deal(id, 1, id, { createdAt: t - 40 * day }));
    const out = dealsToday(
      inputs(deals, stages, {
        // Deals 1 and 2 have recent activity and no next step; 3, 4, 5 are stale.
        dealActivity: new Map([
          [1, t - day],
          [2, t - day],
          [3, t - 15 * day],
          [4, t - 30 * day],
          [5, t - 20 * day],
        ]),
        dealStageSince: new Map([
          [1, t - 3 * day],
          [2, t - 9 * day],
        ]),
      }),
      now,
    );
    expect(out.attention.map((r) => r.deal.id)).toEqual([4, 5, 3, 2, 1]);
  });

  it('reads the stale setting as the board does: anything not a positive number is 14', () => {
    const deals = [deal(1, 1, 1, { createdAt: t - 10 * day })];
    const f = byId([next(1)]);
    const stale = (setting: string | undefined) => dealsToday(inputs(deals, stages, { followups: f, staleSetting: setting }), now).attention.length === 1;
    expect([undefined, '', '0', '-3', 'soon', '14', '10', '30'].map(stale)).toEqual([false, false, false, false, false, false, true, false]);
  });

  it('lists every deal needing attention; the view shows ten', () => {
    const deals = Array.from({ length: 11 }, (_, i) => deal(i + 1, 1, i, { createdAt: t - day }));
    expect(dealsToday(inputs(deals, stages), now).attention).toHaveLength(11);
  });
});

describe('open value', () => {
  const stages = [
    named(stage(11, 'open', 2), 'Qualify'),
    named(stage(1, 'open', 1), 'Lead', { position: 1 }),
    named(stage(2, 'open', 1), 'Proposal', { position: 2 }),
    named(stage(3, 'open', 1), 'Empty', { position: 3 }),
    named(stage(4, 'won', 1), 'Won', { position: 4 }),
  ];

  it('picks the largest currency, lists the rest, and orders the stages by pipeline and position', () => {
    const deals = [
      deal(1, 2, 1, { valueCents: 200_000, currency: 'EUR' }),
      deal(2, 1, 2, { valueCents: 100_000, currency: 'EUR' }),
      deal(3, 11, 3, { valueCents: 100_000, currency: 'USD' }),
      deal(4, 4, 4, { valueCents: 900_000, currency: 'USD' }),
    ];
    const out = dealsToday(inputs(deals, stages), now);
    expect(out.openCount).toBe(3);
    expect(out.lead).toBe('EUR');
    expect(out.totals).toEqual([
      ['EUR', 300_000],
      ['USD', 100_000],
    ]);
    expect(out.stageValues.map((v) => [v.stage.name, v.cents, v.count])).toEqual([
      ['Lead', 100_000, 1],
      ['Proposal', 200_000, 1],
    ]);
    expect(wholeMoney(300_049, 'EUR')).toBe('€3,000');
    expect(wholeMoney(300_050, 'EUR')).toBe('€3,001');
    expect(segmentTip(out.stageValues[1], 'EUR')).toBe('Proposal: €2,000 in 1 deal');
  });

  it('counts only the chosen pipeline; a pipeline without open deals leaves no lead currency', () => {
    const deals = [deal(1, 2, 1, { valueCents: 500, currency: 'EUR' }), deal(2, 11, 2, { valueCents: 700, currency: 'USD' })];
    const two = dealsToday(inputs(deals, stages, { scope: 2 }), now);
    expect([two.openCount, two.lead]).toEqual([1, 'USD']);
    const gone = dealsToday(inputs(deals, stages, { scope: 9 }), now);
    expect([gone.openCount, gone.lead, gone.attention.length]).toEqual([0, null, 0]);
  });

  it('answers the same object until a store value it reads changes', () => {
    const base = inputs([deal(1, 2, 1, { valueCents: 500 })], stages);
    const a = dealsTodayMemo(base, now);
    expect(dealsTodayMemo({ ...base }, now)).toBe(a);
    expect(dealsTodayMemo({ ...base, followups: new Map() }, now)).not.toBe(a);
  });
});

describe('the pipeline filter', () => {
  const p = (id: number, archived = false): Pipeline => ({ id, name: `P${id}`, position: id, isDefault: id === 1, archivedAt: archived ? 1 : null });
  it.each([
    ['all with two pipelines', 'all', [p(1), p(2)], null],
    ['a pipeline with two', '2', [p(1), p(2)], 2],
    // An archived pipeline's id with two others active: the stored choice holds, no open deals.
    ['an archived id with two others', '7', [p(1), p(2)], 7],
    ['an archived id with one left', '2', [p(1)], null],
    ['any id with one pipeline', '1', [p(1)], null],
    ['unreadable text', 'x', [p(1), p(2)], null],
    ['empty text', '', [p(1), p(2)], null],
  ])('%s', (_, stored, active, want) => {
    expect(todayScope(stored as string, active as Pipeline[])).toBe(want);
  });
});
