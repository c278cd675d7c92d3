import { describe, expect, it } from 'vitest';
import type { Followup, Repeat } from '../api/types';
import { cursorAfterLeaving } from '../records/cursor';
import { groupFollowups, openSummary } from './groups';
import {
  applyEndChoice,
  endChoiceOf,
  followDue,
  nthWeekday,
  readEndsOn,
  readRepeatPhrase,
  readWhen,
  repeatChoiceOf,
  repeatOptions,
  repeatSummary,
  rule,
  ruleForChoice,
} from './recurrence';

// `npm test` pins TZ to Europe/Berlin, so some of these cross a daylight-saving change.

const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
const s = (d: Date) => Math.floor(d.getTime() / 1000);
// Wednesday 15 April 2026, 10:30.
const wed15 = local(2026, 4, 15, 10, 30);

describe('the repeating-phrase reader', () => {
  const cases: [string, Partial<Repeat> | null, Date | null, string | null][] = [
    ['every monday and thursday', { freq: 'weekly', interval: 1, weekdays: [1, 4] }, local(2026, 4, 16, 9), 'Weekly on Mon, Thu'],
    ['  Every   Thursday, mon ', { freq: 'weekly', weekdays: [1, 4] }, local(2026, 4, 16, 9), 'Weekly on Mon, Thu'],
    ['every tues & sat', { freq: 'weekly', weekdays: [2, 6] }, local(2026, 4, 18, 9), 'Weekly on Tue, Sat'],
    ['every 2 weeks on fri', { freq: 'weekly', interval: 2, weekdays: [5] }, local(2026, 4, 17, 9), 'Every 2 weeks on Fri'],
    ['every wednesdays', { freq: 'weekly', weekdays: [3] }, local(2026, 4, 22, 9), 'Weekly on Wed'],
    ['every 3 days after done', { freq: 'after_done', interval: 3 }, local(2026, 4, 18, 9), "3 days after it's done"],
    ["every 1 day after it's done", { freq: 'after_done', interval: 1 }, local(2026, 4, 16, 9), "1 day after it's done"],
    ['every 10 days after completion', { freq: 'after_done', interval: 10 }, local(2026, 4, 25, 9), "10 days after it's done"],
    ['daily', { freq: 'daily', interval: 1 }, local(2026, 4, 16, 9), 'Daily'],
    ['weekly', { freq: 'weekly', weekdays: [] }, local(2026, 4, 22, 9), 'Weekly'],
    ['monthly', { freq: 'monthly', monthly: { by: 'day', day: 15 } }, local(2026, 5, 15, 9), 'Monthly on day 15'],
    ['annually', { freq: 'yearly' }, local(2027, 4, 15, 9), 'Yearly'],
    ['every 2 months', { freq: 'monthly', interval: 2, monthly: { by: 'day', day: 15 } }, local(2026, 6, 15, 9), 'Every 2 months on day 15'],
    ['every day', { freq: 'daily', interval: 1 }, local(2026, 4, 16, 9), 'Daily'],
    ['every 3 weeks', { freq: 'weekly', interval: 3 }, local(2026, 5, 6, 9), 'Every 3 weeks'],
    ['every weekday', { freq: 'weekly', weekdays: [1, 2, 3, 4, 5] }, local(2026, 4, 16, 9), 'Weekly on Mon, Tue, Wed, Thu, Fri'],
    ['every funday', null, null, null],
    ['every mo', null, null, null],
    ['every monday and 3', null, null, null],
    ['every', null, null, null],
    ['tomorrow', null, null, null],
  ];
  it.each(cases)('%j', (text, want, first, summary) => {
    const got = readRepeatPhrase(text, wed15, '09:00');
    if (want === null) {
      expect(got).toBeNull();
      return;
    }
    expect(got?.rule).toMatchObject(want);
    expect(got?.first).toEqual(first);
    expect(repeatSummary(got!.rule)).toBe(summary);
  });

  it('moves a weekday phrase past the weekend and keeps the time across a clock change', () => {
    // Friday 27 March 2026; clocks go forward on Sunday the 29th.
    const fri = local(2026, 3, 27, 12);
    expect(readRepeatPhrase('weekdays', fri)?.first).toEqual(local(2026, 3, 30, 9));
    const after = readRepeatPhrase('every 3 days after done', fri, '08:15')!.first;
    expect([after.getDate(), after.getHours(), after.getMinutes()]).toEqual([30, 8, 15]);
  });

  it('hands a text that is no phrase to the date reader, and marks unreadable text', () => {
    expect(readWhen('every funday', wed15, '09:00')).toEqual({ due: null, phrase: null, invalid: true });
    expect(readWhen('tomorrow', wed15, '09:00')).toEqual({ due: local(2026, 4, 16, 9), phrase: null, invalid: false });
    const current = local(2026, 5, 1, 14);
    expect(readWhen('', wed15, '09:00', current)).toEqual({ due: current, phrase: null, invalid: false });
    expect(readWhen('soon-ish', wed15, '09:00', current)).toEqual({ due: current, phrase: null, invalid: true });
  });
});

describe('the nth weekday of a date', () => {
  it.each([
    [local(2026, 3, 29), -1], // the 29th of a 31-day month
    [local(2026, 2, 22), -1], // 22 February of a 28-day month
    [local(2026, 3, 28), -1],
    [local(2026, 3, 24), 4],
    [local(2026, 4, 15), 3],
    [local(2026, 4, 1), 1],
  ])('%s → %i', (d, n) => expect(nthWeekday(d)).toBe(n));
});

describe('the repeat summary', () => {
  it.each([
    [rule('daily', 4), 'Every 4 days'],
    [rule('monthly', 2, { monthly: { by: 'nth', n: -1, weekday: 5 } }), 'Every 2 months on the last Fri'],
    [rule('monthly', 1, { monthly: { by: 'nth', n: 2, weekday: 1 } }), 'Monthly on the 2nd Mon'],
    [rule('yearly', 3), 'Every 3 years'],
    [rule('daily', 1, { count: 5 }), 'Daily, 5 times'],
    [rule('weekly', 1, { weekdays: [0, 6], count: 2 }), 'Weekly on Sun, Sat, 2 times'],
  ])('%j → %s', (r, text) => expect(repeatSummary(r)).toBe(text));
});

describe('the repeat editor', () => {
  it('offers the choices of the reference day, and Custom only for a custom rule', () => {
    const labels = repeatOptions(wed15, null).map((o) => o.label);
    expect(labels).toEqual([
      "Doesn't repeat",
      'Every day',
      'Every week on Wednesday',
      'Every month on day 15',
      'Every month on the third Wednesday',
      'Every year',
      "A number of days after it's done",
    ]);
    expect(repeatOptions(wed15, rule('weekly', 2, { weekdays: [5] })).at(-1)).toEqual({ value: 'custom', label: 'Every 2 weeks on Fri' });
  });

  it.each([
    [null, 'none'],
    [rule('daily'), 'daily'],
    [rule('weekly', 1, { weekdays: [3] }), 'weekly'],
    [rule('weekly', 1, { weekdays: [1, 4] }), 'custom'],
    [rule('daily', 2), 'custom'],
    [rule('monthly', 1, { monthly: { by: 'day', day: 3 } }), 'monthly_day'],
    [rule('monthly', 3, { monthly: { by: 'nth', n: 1, weekday: 2 } }), 'monthly_nth'],
    [rule('after_done', 7), 'after_done'],
    [rule('yearly'), 'yearly'],
  ] as [Repeat | null, string][])('the first select shows %j as %s', (r, choice) => expect(repeatChoiceOf(r)).toBe(choice));

  it('sets rules from the reference day and keeps the count', () => {
    const withCount = rule('daily', 1, { count: 4 });
    expect(ruleForChoice('weekly', wed15, withCount)).toEqual(rule('weekly', 1, { weekdays: [3], count: 4 }));
    expect(ruleForChoice('monthly_day', wed15, null)).toEqual(rule('monthly', 1, { monthly: { by: 'day', day: 15 } }));
    expect(ruleForChoice('monthly_nth', wed15, null)).toEqual(rule('monthly', 1, { monthly: { by: 'nth', n: 3, weekday: 3 } }));
    expect(ruleForChoice('after_done', wed15, withCount)).toEqual(rule('after_done', 30, { count: 4 }));
    expect(ruleForChoice('after_done', wed15, rule('after_done', 12))?.interval).toBe(12);
    const custom = rule('weekly', 2, { weekdays: [1, 5] });
    expect(ruleForChoice('custom', wed15, custom)).toBe(custom);
    expect(ruleForChoice('none', wed15, withCount)).toBeNull();
  });

  it('follows a moved due day only for rules tied to one day', () => {
    const wedDue = local(2026, 4, 29, 9); // the last Wednesday of April
    expect(followDue(rule('weekly', 1, { weekdays: [1] }), wedDue)?.weekdays).toEqual([3]);
    expect(followDue(rule('weekly', 1, { weekdays: [1, 4] }), wedDue)?.weekdays).toEqual([1, 4]);
    expect(followDue(rule('monthly', 1, { monthly: { by: 'day', day: 3 } }), wedDue)?.monthly).toEqual({ by: 'day', day: 29 });
    expect(followDue(rule('monthly', 1, { monthly: { by: 'nth', n: 1, weekday: 1 } }), wedDue)?.monthly).toEqual({ by: 'nth', n: -1, weekday: 3 });
    expect(followDue(rule('daily', 2), wedDue)).toEqual(rule('daily', 2));
  });

  it('ends never, after a count or on a date', () => {
    const r = rule('daily');
    expect(endChoiceOf(r, '')).toBe('never');
    expect(applyEndChoice('count', r, 'mar 31')).toEqual({ rule: { ...r, count: 5 }, endsText: '' });
    expect(applyEndChoice('count', { ...r, count: 8 }, '').rule.count).toBe(8);
    expect(endChoiceOf({ ...r, count: 5 }, '')).toBe('count');
    expect(applyEndChoice('date', { ...r, count: 5 }, '')).toEqual({ rule: r, endsText: 'in 3 months' });
    expect(applyEndChoice('date', r, 'mar 31').endsText).toBe('mar 31');
    expect(endChoiceOf(r, 'in 3 months')).toBe('date');
    expect(applyEndChoice('never', { ...r, count: 5 }, 'x')).toEqual({ rule: r, endsText: '' });
  });

  it('reads the Ends-on text at 23:59, and tells empty from unreadable', () => {
    expect(readEndsOn('', wed15)).toBeNull();
    expect(readEndsOn('soon-ish', wed15)).toBeUndefined();
    expect(readEndsOn('in 3 months', wed15)).toBe(s(local(2026, 7, 15, 23, 59)));
    expect(readEndsOn('2026-12-31', wed15)).toBe(s(local(2026, 12, 31, 23, 59)));
  });
});

describe('the follow-ups groups', () => {
  const now = local(2026, 4, 15, 12, 0);
  let next = 1;
  const f = (p: Partial<Followup>): Followup => ({
    id: next++,
    contactId: null,
    dealId: null,
    dueAt: s(now),
    note: null,
    doneAt: null,
    notifiedAt: null,
    createdAt: 0,
    kind: 'task',
    planRunId: null,
    planStepId: null,
    repeat: null,
    repeatUntil: null,
    seriesId: null,
    seriesIndex: null,
    ...p,
  });
  const day = 86_400;

  it('puts each follow-up in its group, in order, and leaves out old done ones', () => {
    const minuteAgo = f({ dueAt: s(now) - 60 });
    const weekAgo = f({ dueAt: s(now) - 7 * day });
    const lastMinute = f({ dueAt: s(local(2026, 4, 15, 23, 59)) });
    const rightNow = f({ dueAt: s(now) });
    const midnight = f({ dueAt: s(local(2026, 4, 16)) });
    const done29 = f({ doneAt: s(now) - 29 * day });
    const done1 = f({ doneAt: s(now) - day });
    const done31 = f({ doneAt: s(now) - 31 * day });
    const groups = groupFollowups([midnight, done29, lastMinute, minuteAgo, done31, rightNow, weekAgo, done1], now);
    expect(groups.map((g) => [g.label, g.rows.map((r) => r.id)])).toEqual([
      ['Overdue', [weekAgo.id, minuteAgo.id]],
      ['Today', [rightNow.id, lastMinute.id]],
      ['Upcoming', [midnight.id]],
      ['Done', [done1.id, done29.id]],
    ]);
    expect(openSummary(groups)).toBe('5 open, 2 overdue');
    expect(openSummary(groupFollowups([midnight], now))).toBe('1 open');
    expect(openSummary(groupFollowups([done1], now))).toBe('');
    expect(groupFollowups([done31], now)).toEqual([]);
  });

  it('moves the cursor to the next kept row, else the previous one, else nowhere', () => {
    const open = (id: number) => id !== 9;
    expect(cursorAfterLeaving([1, 2, 3, 9], 2, open)).toBe(3);
    expect(cursorAfterLeaving([1, 2, 3, 9], 3, open)).toBe(2);
    expect(cursorAfterLeaving([3, 9], 3, open)).toBeNull();
    expect(cursorAfterLeaving([1, 2], 7, open)).toBeNull();
  });
});
