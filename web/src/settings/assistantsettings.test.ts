import { describe, expect, it } from 'vitest';
import { capCents, compactCount, isBriefingTime, parsePrices, priceCents, spendShare, toggledAutoTools, withPrice } from './assistantsettings';

describe('assistant settings values', () => {
  it('turns a typed cap into cents, at least 0, and ignores what is not a number', () => {
    const cases: [string, number | null][] = [
      ['12.5', 1250],
      ['-3', 0],
      ['0.015', 2],
      ['10', 1000],
      ['', null],
      ['abc', null],
    ];
    for (const [text, cents] of cases) expect(capCents(text), text).toBe(cents);
  });

  it('turns a typed price into cents and ignores negative or non-numbers', () => {
    const cases: [string, number | null][] = [
      ['3.1', 310],
      ['0', 0],
      ['0.07', 7],
      ['-1', null],
      ['', null],
      ['x', null],
    ];
    for (const [text, cents] of cases) expect(priceCents(text), text).toBe(cents);
  });

  it('reads the price table, giving an empty one for text that does not parse, and replaces one price', () => {
    expect(parsePrices('{"a":[300,1500],"b":"bad"}')).toEqual({ a: [300, 1500] });
    for (const bad of [undefined, '', 'not json', '[1,2]', 'null']) expect(parsePrices(bad)).toEqual({});
    const table = parsePrices('{"a":[300,1500],"b":[10,20]}');
    expect(JSON.parse(withPrice(table, 'a', 0, 310))).toEqual({ a: [310, 1500], b: [10, 20] });
    expect(JSON.parse(withPrice(table, 'b', 1, 0))).toEqual({ a: [300, 1500], b: [10, 0] });
  });

  it('adds an Auto tool at the end and removes it, the last one leaving an empty list', () => {
    expect(toggledAutoTools('add_tag', 'log_activity', true)).toBe('add_tag,log_activity');
    expect(toggledAutoTools('add_tag,log_activity', 'add_tag', false)).toBe('log_activity');
    expect(toggledAutoTools('log_activity', 'log_activity', false)).toBe('');
    expect(toggledAutoTools(undefined, 'add_tag', true)).toBe('add_tag');
    expect(toggledAutoTools('add_tag', 'add_tag', true)).toBe('add_tag');
  });

  it('caps the spending share at 1 and gives 0 without a cap; counts tokens compactly', () => {
    expect(spendShare(500, 1000)).toBe(0.5);
    expect(spendShare(3000, 1000)).toBe(1);
    expect(spendShare(3000, 0)).toBe(0);
    expect(compactCount(1234)).toBe('1.2K');
    expect(compactCount(950)).toBe('950');
  });

  it('accepts a briefing time only as two digits, a colon and two digits', () => {
    expect(isBriefingTime('07:05')).toBe(true);
    for (const t of ['7:05', '', '07:5', '0705']) expect(isBriefingTime(t), t).toBe(false);
  });
});
