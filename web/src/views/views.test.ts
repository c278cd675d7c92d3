import { describe, expect, it } from 'vitest';
import { customColumns, formatCell } from './cells';
import {
  addOr,
  newCondition,
  operatorLabels,
  operatorsFor,
  readDateValue,
  readDays,
  readNumber,
  removeCondition,
  sortable,
  withOperator,
  type CatalogField,
  type FilterItem,
} from './conditions';

const field = (key: string, kind: string, over: Partial<CatalogField> = {}): CatalogField => ({ key, label: key, kind, ...over });

describe('operators', () => {
  it.each([
    ['text', ['contains', 'is', 'is not', 'starts with', 'is empty', 'is not empty']],
    ['currency', ['is more than', 'is less than', 'is', 'is empty', 'is not empty']],
    ['date', ['is within the last', 'is before', 'is on or after', 'is', 'is empty', 'is not empty']],
    ['boolean', ['is']],
    ['select', ['is', 'is not', 'is any of', 'is empty', 'is not empty']],
    ['contact', ['is empty', 'is not empty']],
  ])('%s offers %j', (kind, labels) => {
    expect(operatorsFor(kind).map((o) => operatorLabels[o])).toEqual(labels);
  });
});

describe('conditions', () => {
  it.each([
    [field('name', 'text'), { field: 'name', op: 'contains', value: '' }],
    [field('vip', 'boolean'), { field: 'vip', op: 'is', value: true }],
    [field('closed', 'date'), { field: 'closed', op: 'within_last_days', value: 30 }],
    [field('tier', 'select', { options: [['gold', 'Gold'], ['silver', 'Silver']] }), { field: 'tier', op: 'is', value: 'gold' }],
    [field('owner', 'contact'), { field: 'owner', op: 'is_empty' }],
  ])('a new condition for %o', (f, c) => expect(newCondition(f)).toEqual(c));

  it('an operator change drops, sets or keeps the value', () => {
    const c = { field: 'name', op: 'is', value: 'Ada' };
    expect(withOperator(c, 'is_empty')).toEqual({ field: 'name', op: 'is_empty' });
    expect(withOperator(c, 'within_last_days')).toEqual({ field: 'name', op: 'within_last_days', value: 30 });
    expect(withOperator(c, 'contains')).toEqual({ field: 'name', op: 'contains', value: 'Ada' });
  });

  it('Or makes a group, more Or grows it, and removal shrinks it back to a plain condition', () => {
    const first = field('title', 'text');
    const a = { field: 'value', op: 'gt', value: 100 };
    let items: FilterItem[] = [a];
    items = addOr(items, 0, first);
    expect(items).toEqual([{ or: [a, { field: 'title', op: 'contains', value: '' }] }]);
    items = addOr(items, 0, first);
    expect((items[0] as { or: unknown[] }).or).toHaveLength(3);
    items = removeCondition(removeCondition(items, 0, 2), 0, 1);
    expect(items).toEqual([a]);
    expect(removeCondition(items, 0)).toEqual([]);
  });

  it.each([
    ['0', 1],
    ['x', 1],
    ['', 1],
    ['7', 7],
  ])('within the last %j days reads %d', (text, n) => expect(readDays(text)).toBe(n));

  it('reads numbers, money in cents and date values', () => {
    expect(readNumber('1,250.50', true)).toBe(125_050);
    expect(readNumber('2.5', false)).toBe(2.5);
    expect(readNumber('abc', false)).toBeNull();
    expect(readDateValue('start_of_month')).toBe('start_of_month');
    expect(readDateValue('1767225600')).toBe(1_767_225_600);
  });

  it('sorts by every field but tags and multi-select ones', () => {
    expect([field('a', 'tags'), field('b', 'multi_select'), field('c', 'date')].filter(sortable).map((f) => f.key)).toEqual(['c']);
  });
});

describe('custom columns', () => {
  it('come from custom and calculated fields outside the built-in keys, with widths and sorting by kind', () => {
    const cols = customColumns(
      [field('title', 'text', { custom: false }), field('seats', 'number', { custom: true }), field('labels', 'tags', { custom: true }), field('score2', 'text', { calculated: true }), field('value', 'currency', { custom: true })],
      new Set(['value']),
    );
    expect(cols.map((c) => [c.id, c.width, c.sortable])).toEqual([
      ['f:seats', '110px', true],
      ['f:labels', 'minmax(110px, 1fr)', false],
      ['f:score2', 'minmax(110px, 1fr)', true],
    ]);
  });

  it.each([
    [field('x', 'text'), null, ''],
    [field('x', 'text'), '', ''],
    [field('x', 'multi_select'), ['a', 'b'], 'a, b'],
    [field('x', 'boolean'), false, 'No'],
    [field('x', 'number'), 3.14159, '3.14'],
    [field('x', 'select', { options: [['g', 'Gold']] }), 'g', 'Gold'],
    [field('x', 'select', { options: [['g', 'Gold']] }), 'z', 'z'],
    [field('x', 'currency'), 450_000, '€4,500.00'.replace('.00', '')],
  ])('%o shows %j as %j', (f, v, text) => expect(formatCell(f, v, 'EUR')).toBe(text));
});
