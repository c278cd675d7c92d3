import { describe, expect, it } from 'vitest';
import { formatMoney, parseMoney } from './money';
import { dayLabel, parseTimeOfDay, parseWhen, relativeTime, toSeconds, whenPresets } from './dates';

// The test script pins TZ=Europe/Berlin: summer time starts on 2026-03-29 at 02:00.
const local = (y: number, mo: number, d: number, h = 0, mi = 0) => new Date(y, mo - 1, d, h, mi);
const parts = (d: Date | null) => d && [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(), d.getMinutes(), d.getSeconds()];

it('runs in the pinned time zone', () => {
  expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe('Europe/Berlin');
});

describe('formatMoney', () => {
  it.each([
    [450_000, 'USD', '$4,500'],
    [450_050, 'USD', '$4,500.50'],
    [-1_999, 'USD', '-$19.99'],
    [450_000, 'dollars', '4,500'],
    [450_050, 'dollars', '4,500.50'],
  ])('%d %s → %s', (cents, cur, want) => {
    expect(formatMoney(cents, cur)).toBe(want);
  });
});

describe('parseMoney', () => {
  it.each([
    ['4,500', 450_000],
    ['1.5k', 150_000],
    ['2m', 200_000_000],
    ['$ 99.99', 9_999],
    ['  12K ', 1_200_000],
    ['0.015', 2],
    ['-100', -10_000],
    ['$-2.5k', -250_000],
    ['-0', 0],
    ['k', null],
    ['abc', null],
    ['', null],
    ['1.2.3', null],
    ['1k2', null],
  ])('%j → %j', (text, want) => {
    expect(parseMoney(text)).toBe(want);
  });
});

describe('parseTimeOfDay', () => {
  it.each([
    ['7:5', [9, 0]],
    ['07:30', [7, 30]],
    ['7:30', [7, 30]],
    ['25:00', [9, 0]],
    ['', [9, 0]],
  ])('%j → %j', (text, want) => {
    expect(parseTimeOfDay(text)).toEqual(want);
  });
});

describe('parseWhen', () => {
  const wed = local(2026, 3, 25, 10, 17); // Wednesday
  it.each([
    ['+3', wed, [2026, 3, 28, 9, 0, 0]],
    ['+4d', wed, [2026, 3, 29, 9, 0, 0]], // the day summer time starts
    ['+ 5', wed, [2026, 3, 30, 9, 0, 0]],
    ['+90min', wed, [2026, 3, 25, 11, 47, 0]],
    ['+2h', wed, [2026, 3, 25, 12, 17, 0]],
    ['+1w', wed, [2026, 4, 1, 9, 0, 0]],
    ['+2 mo', wed, [2026, 5, 25, 9, 0, 0]],
    ['Friday', wed, [2026, 3, 27, 9, 0, 0]],
    ['tomorrow 3pm', wed, [2026, 3, 26, 15, 0, 0]],
    ['next mon 9am', wed, [2026, 3, 30, 9, 0, 0]],
  ])('%j', (text, ref, want) => {
    expect(parts(parseWhen(text, ref))).toEqual(want);
  });

  it('adds exact minutes across the clock change', () => {
    const ref = local(2026, 3, 29, 1, 30);
    const got = parseWhen('+90min', ref)!;
    expect(got.getTime() - ref.getTime()).toBe(90 * 60_000);
    expect(parts(got)).toEqual([2026, 3, 29, 4, 0, 0]);
  });

  it('uses the given default time', () => {
    expect(parts(parseWhen('+1', wed, '14:30'))).toEqual([2026, 3, 26, 14, 30, 0]);
  });

  it.each(['', '   ', 'gibberish'])('%j → null', (text) => {
    expect(parseWhen(text, wed)).toBeNull();
  });
});

describe('labels', () => {
  const now = local(2026, 3, 25, 12, 0);
  it.each([
    [local(2026, 3, 25, 0, 1), 'Today'],
    [local(2026, 3, 26, 23, 59), 'Tomorrow'],
    [local(2026, 3, 24, 8, 0), 'Yesterday'],
    [local(2026, 3, 4, 8, 0), 'Mar 4'],
    [local(2025, 3, 4, 8, 0), 'Mar 4, 2025'],
  ])('dayLabel %s → %s', (d, want) => {
    expect(dayLabel(toSeconds(d), now)).toBe(want);
  });

  it.each([
    [-59, 'Just now'],
    [59, 'Just now'],
    [-2 * 3600, 'about 2 hours ago'],
    [3 * 86400, 'in 3 days'],
  ])('relativeTime %d s → %s', (delta, want) => {
    expect(relativeTime(toSeconds(now) + delta, now)).toBe(want);
  });

  it('whenPresets on a Monday: next Monday is a week later, across the clock change', () => {
    const mon = local(2026, 3, 23, 10, 5);
    expect(whenPresets(mon).map((p) => [p.label, parts(p.date)])).toEqual([
      ['1 hour', [2026, 3, 23, 11, 5, 0]],
      ['Tomorrow 09:00', [2026, 3, 24, 9, 0, 0]],
      ['Next Monday 09:00', [2026, 3, 30, 9, 0, 0]],
    ]);
  });
});
