import { describe, expect, it } from 'vitest';
import { billingOf, billingPatch, monthlyShare, readCurrency, readProbability, readValue } from './fields';

describe('deal field readings', () => {
  it.each([
    ['4,500', 450_000],
    ['1.5k', 150_000],
    ['0', 0],
    ['abc', null],
    ['-100', null],
    ['', null],
  ])('value %j → %j', (text, cents) => expect(readValue(text)).toBe(cents));

  it.each([
    ['eur', 'EUR'],
    [' usd ', 'USD'],
    ['EURO', null],
    ['E1R', null],
    ['', null],
  ])('currency %j → %j', (text, code) => expect(readCurrency(text)).toBe(code));

  it.each([
    ['150', 100],
    ['-3', 0],
    ['42.6%', 43],
    ['', null],
    [' % ', null],
    ['abc', undefined],
  ])('probability %j → %j', (text, p) => expect(readProbability(text)).toBe(p));

  it('billing maps both ways; a yearly value shows its monthly share', () => {
    expect(billingPatch('year')).toEqual({ kind: 'recurring', billingInterval: 'year' });
    expect(billingPatch('one_time')).toEqual({ kind: 'one_time' });
    expect(billingOf({ kind: 'recurring', billingInterval: 'year' })).toBe('year');
    expect(billingOf({ kind: 'one_time', billingInterval: 'year' })).toBe('one_time');
    expect(monthlyShare(120_000)).toBe(10_000);
  });
});
