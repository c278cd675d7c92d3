import { describe, expect, it } from 'vitest';
import { deal, followup, stage } from '../store/testing';
import { dragAnnouncements, buildColumns, columnJump, mainTotal, moveAcross, neighbours, parseQuickAdd, shownIds, showMoreLabel, totalsByCurrency, weightedCents } from './board';
import { dealBadge, dealHealth, followupMarks, healthFilter, staleDealDays, type HealthContext } from './health';

const day = 86_400;

describe('staleDealDays', () => {
  it.each([
    ['-3', 14],
    ['0', 14],
    ['x', 14],
    ['', 14],
    [undefined, 14],
    ['7', 7],
    ['2.5', 2.5],
  ])('%s counts as %d', (setting, days) => {
    expect(staleDealDays(setting)).toBe(days);
  });
});

describe('columns', () => {
  it('orders each column by position, ties by id, in stage order, dropping other stages', () => {
    const stages = [stage(2, 'open'), stage(1, 'open')];
    const deals = [deal(5, 1, 2), deal(4, 1, 2), deal(3, 1, 1), deal(7, 2, 0.5), deal(9, 99, 1)];
    const cols = buildColumns(deals, stages);
    expect([...cols.keys()]).toEqual(['stage-2', 'stage-1']);
    expect(cols.get('stage-1')).toEqual([3, 4, 5]);
    expect(cols.get('stage-2')).toEqual([7]);
  });

  it('moves a card across and reads its neighbours', () => {
    const cols = moveAcross(
      new Map([
        ['stage-1', [1, 2, 3]],
        ['stage-2', [4, 5]],
      ]),
      2,
      'stage-1',
      'stage-2',
      1,
    );
    expect(cols.get('stage-1')).toEqual([1, 3]);
    expect(cols.get('stage-2')).toEqual([4, 2, 5]);
    expect(neighbours(cols.get('stage-2')!, 2)).toEqual([4, 5]);
    expect(neighbours([2], 2)).toEqual([null, null]);
  });
});

describe('shown cards', () => {
  const ids = Array.from({ length: 300 }, (_, i) => i + 1);
  it('shows 60, then 260, with the button for the rest', () => {
    expect(shownIds(ids, 60, new Set(), null)).toHaveLength(60);
    expect(showMoreLabel(300 - 60)).toBe('Show 200 more of 240');
    expect(shownIds(ids, 260, new Set(), null)).toHaveLength(260);
    expect(showMoreLabel(300 - 260)).toBe('Show 40 more of 40');
  });
  it('always shows quick-added cards and reaches the dragged one', () => {
    expect(shownIds(ids, 60, new Set([200]), null).at(-1)).toBe(200);
    expect(shownIds(ids, 60, new Set(), 100)).toHaveLength(100);
  });
});

describe('money', () => {
  const open = { ...stage(1, 'open'), probability: 50 };
  it.each([
    [{ valueCents: 1001 }, 501],
    [{ valueCents: 1000, probabilityOverride: 20 }, 200],
    [{ valueCents: 1000, probabilityOverride: 0 }, 0],
    [{ valueCents: 1000, probabilityOverride: 140 }, 1000],
    [{ valueCents: 1000, probabilityOverride: -5 }, 0],
  ])('weighted value of %o is %d', (over, cents) => {
    expect(weightedCents(deal(1, 1, 1, over), open)).toBe(cents);
  });
  it('is 0 without a stage', () => {
    expect(weightedCents(deal(1, 1, 1, { valueCents: 1000 }), undefined)).toBe(0);
  });

  it('totals per currency, largest first, the settings currency as the main entry', () => {
    const deals = [
      deal(1, 1, 1, { valueCents: 100, currency: 'EUR' }),
      deal(2, 1, 2, { valueCents: 5000, currency: 'GBP' }),
      deal(3, 1, 3, { valueCents: 300, currency: 'EUR', probabilityOverride: 100 }),
    ];
    const totals = totalsByCurrency(deals, () => open);
    expect(totals).toEqual([
      { currency: 'GBP', value: 5000, weighted: 2500 },
      { currency: 'EUR', value: 400, weighted: 350 },
    ]);
    expect(mainTotal(totals, 'EUR')).toEqual({ main: totals[1], others: 1 });
    expect(mainTotal(totals, 'USD')).toEqual({ main: totals[0], others: 1 });
  });
});

describe('quick add', () => {
  it.each([
    ['Website redesign 4.5k', 'Website redesign', 450_000],
    ['Q3 retainer', 'Q3 retainer', 0],
    ['Support €1,200', 'Support', 120_000],
    ['Audit $ 99.99', 'Audit', 9_999],
    ['  Big deal 2M ', 'Big deal', 200_000_000],
    ['Version 2.0 launch', 'Version 2.0 launch', 0],
    ['Ends with a dot .', 'Ends with a dot .', 0],
  ])('%s → %s, %d cents', (text, title, cents) => {
    expect(parseQuickAdd(text)).toEqual({ title, cents });
  });
  it.each(['', '   '])('%j adds nothing', (text) => {
    expect(parseQuickAdd(text)).toBeNull();
  });
});

describe('health', () => {
  const now = 100 * day;
  const s = { ...stage(1, 'open'), healthAmberDays: 7, healthRedDays: 14 };
  const ctx = (over: Partial<HealthContext> = {}): HealthContext => ({
    now,
    staleDays: 14,
    stageSince: new Map(),
    activity: new Map(),
    marks: followupMarks([followup(1, { dealId: 1, dueAt: now + day })], now),
    ...over,
  });

  it('counts days in stage from the stage entry, else creation, never below 0, and sets the tone', () => {
    const d = deal(1, 1, 1, { createdAt: now - 3 * day });
    expect(dealHealth(d, s, ctx())!.daysInStage).toBe(3);
    expect(dealHealth(d, s, ctx({ stageSince: new Map([[1, now - 8 * day]]) }))!.tone).toBe('amber');
    expect(dealHealth(d, s, ctx({ stageSince: new Map([[1, now - 14 * day]]) }))!.tone).toBe('red');
    expect(dealHealth(d, s, ctx({ stageSince: new Map([[1, now + day]]) }))!.daysInStage).toBe(0);
    expect(dealHealth(d, stage(2, 'won'), ctx())).toBeNull();
  });

  it('is stale from the later of last activity and creation', () => {
    const d = deal(1, 1, 1, { createdAt: now - 20 * day });
    expect(dealHealth(d, s, ctx())!.stale).toBe(true);
    expect(dealHealth(d, s, ctx({ activity: new Map([[1, now - 2 * day]]) }))!.stale).toBe(false);
    expect(dealHealth(d, s, ctx({ staleDays: 30 }))!.stale).toBe(false);
  });

  it('picks the first badge that holds', () => {
    const base = { daysInStage: 9, tone: 'neutral' as const, stale: false, noNextStep: false, overdue: false };
    expect(dealBadge({ ...base, overdue: true, noNextStep: true })?.text).toBe('Follow-up overdue');
    expect(dealBadge({ ...base, noNextStep: true, stale: true })).toMatchObject({ text: 'No next step', filter: 'nostep' });
    expect(dealBadge({ ...base, stale: true })).toMatchObject({ text: 'Stale', filter: 'stale' });
    expect(dealBadge(base)).toBeNull();
    expect(dealBadge({ ...base, tone: 'amber', stale: true })).toMatchObject({
      text: '9 days in stage',
      tooltip: '9 days in this stage. Click to show deals long in stage',
      filter: 'red',
    });
  });

  it('marks overdue and open follow-ups, ignoring done ones', () => {
    const m = followupMarks([followup(1, { dealId: 1, dueAt: now - 1 }), followup(2, { dealId: 2, dueAt: now - 1, doneAt: now }), followup(3, { dealId: 3, dueAt: now + 1 })], now);
    expect([...m.open].sort()).toEqual([1, 3]);
    expect([...m.overdue]).toEqual([1]);
  });

  it('reads the query value', () => {
    expect([healthFilter('red'), healthFilter('stale'), healthFilter('nostep'), healthFilter('x'), healthFilter(null)]).toEqual(['red', 'stale', 'nostep', 'nostep', null]);
  });
});

describe('column jump', () => {
  // Columns 280 wide with 12 px gaps; the board shows 1000 px from x = 200.
  const cols = Array.from({ length: 10 }, (_, i) => ({ left: 212 + i * 292, top: 100, width: 280, height: 600 }));
  const board = { left: 200, top: 90, width: 1000, height: 700 };
  const cardIn = (i: number, top = 300) => ({ left: cols[i].left + 10, top, width: 260, height: 80 });

  it('centres the card in the next column without scrolling while left of the middle', () => {
    expect(columnJump('right', cardIn(0), cols, board)).toEqual({ scroll: 0, x: cols[1].left + 10, y: 300 });
  });
  it('keeps the larger of the card top and the column top', () => {
    expect(columnJump('right', cardIn(0, 40), cols, board)!.y).toBe(100);
  });
  it('scrolls the column left edge to 12 px from the board when the place is right of the middle', () => {
    const j = columnJump('right', cardIn(2), cols, board)!;
    expect(cols[3].left - j.scroll).toBe(board.left + 12);
  });
  it('scrolls the column right edge to 12 px from the board right when moving left past the middle', () => {
    // After scrolling so that column 5 starts at the left of the board.
    const shifted = cols.map((c) => ({ ...c, left: c.left - (cols[5].left - 212) }));
    const card = { left: shifted[5].left + 10, top: 300, width: 260, height: 80 };
    const j = columnJump('left', card, shifted, board)!;
    expect(shifted[4].left + shifted[4].width - j.scroll).toBe(board.left + board.width - 12);
  });
  it('does nothing at the ends', () => {
    expect(columnJump('left', cardIn(0), cols, board)).toBeNull();
    expect(columnJump('right', cardIn(9), cols, board)).toBeNull();
  });
});

describe('drag announcements', () => {
  it('name the deal and the stages instead of the items and areas', () => {
    const stageOf = new Map<unknown, string>([
      [7, 'Lead'],
      ['stage-2', 'Contacted'],
      [8, 'Contacted'],
    ]);
    const a = dragAnnouncements({ title: (id) => (id === 7 ? 'Acme renewal' : 'x'), stage: (id) => stageOf.get(id) });
    const card = { id: 7 };
    expect(a.onDragStart({ active: card })).toBe('Picked up Acme renewal in Lead.');
    // Over itself where it started: the pick-up stays the last thing said.
    expect(a.onDragOver({ active: card, over: card })).toBeUndefined();
    expect(a.onDragOver({ active: card, over: { id: 'stage-2' } })).toBe('Acme renewal is over Contacted.');
    expect(a.onDragOver({ active: card, over: { id: 8 } })).toBeUndefined();
    // Dropped over itself, after the columns went back to the store's: the last stage heard holds.
    stageOf.set(7, 'Lead');
    expect(a.onDragEnd({ active: card, over: card })).toBe('Acme renewal was dropped in Contacted.');
    expect(a.onDragOver({ active: card, over: null })).toBe('Acme renewal is no longer over a stage.');
    expect(a.onDragEnd({ active: card, over: null })).toBe('Acme renewal was dropped.');
    expect(a.onDragCancel({ active: card })).toBe('Moving Acme renewal was cancelled.');
  });
});
