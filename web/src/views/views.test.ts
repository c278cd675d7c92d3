import { describe, expect, it } from 'vitest';
import { customColumns, formatCell, shownCustomColumns } from './cells';
import {
  addFilter,
  addOr,
  choicesFor,
  dateChoices,
  editorFor,
  numberText,
  setCondition,
  toggleChoice,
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
    [
      field('tier', 'select', {
        options: [
          ['gold', 'Gold'],
          ['silver', 'Silver'],
        ],
      }),
      { field: 'tier', op: 'is', value: 'gold' },
    ],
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

describe('the value editor', () => {
  it.each([
    ['text', 'is_empty', false, 'none'],
    ['date', 'within_last_days', false, 'days'],
    ['text', 'within_last_days', false, 'days'],
    ['select', 'in', true, 'chips'],
    ['select', 'is', true, 'select'],
    ['boolean', 'is', true, 'select'],
    ['date', 'before', false, 'date'],
    ['number', 'gt', false, 'number'],
    ['currency', 'lt', false, 'money'],
    ['select', 'is', false, 'text'],
    ['company', 'is', false, 'text'],
  ])('%s %s (choices %s) takes %s', (kind, op, choices, editor) => expect(editorFor(kind, op, choices)).toBe(editor));

  it('offers tags by id, at most 500 companies, Yes/No, else the options', () => {
    const src = { tags: [{ id: 3, name: 'VIP' }], companies: Array.from({ length: 600 }, (_, i) => ({ id: i + 1, name: `C${i + 1}` })) };
    expect(choicesFor(field('t', 'tags'), src)).toEqual([['3', 'VIP']]);
    const companies = choicesFor(field('c', 'company'), src)!;
    expect([companies.length, companies[499]]).toEqual([500, ['500', 'C500']]);
    expect(choicesFor(field('b', 'boolean'), src)).toEqual([
      ['true', 'Yes'],
      ['false', 'No'],
    ]);
    expect(choicesFor(field('s', 'select', { options: [['a', 'A']] }), src)).toEqual([['a', 'A']]);
    expect(choicesFor(field('s', 'select', { options: [] }), src)).toBeNull();
    expect(choicesFor(field('n', 'text'), src)).toBeNull();
  });

  it('toggles chips of "is any of" as a list of text', () => {
    expect(toggleChoice(undefined, 'a')).toEqual(['a']);
    expect(toggleChoice('a', 'b')).toEqual(['a', 'b']);
    expect(toggleChoice([1, 2], '1')).toEqual(['2']);
  });

  it('offers the date words, and a stored other value by its label', () => {
    expect(dateChoices('today', String)).toHaveLength(7);
    expect(dateChoices(1_767_225_600, () => 'Jan 1, 2026').at(-1)).toEqual(['1767225600', 'Jan 1, 2026']);
    expect(dateChoices('7d', String).at(-1)).toEqual(['7d', '7d']);
  });

  it('shows money values in units and keeps other values as text', () => {
    expect(numberText(125_050, true)).toBe('1250.5');
    expect(numberText(30, false)).toBe('30');
    expect(numberText('', true)).toBe('');
    expect(numberText('abc', true)).toBe('abc');
  });

  it('adds, replaces and keeps the other items', () => {
    const a = { field: 'status', op: 'is', value: 'open' };
    const items = addFilter([a, { or: [a, a] }], field('title', 'text'));
    expect(items[2]).toEqual({ field: 'title', op: 'contains', value: '' });
    const b = { field: 'value', op: 'gt', value: 1 };
    expect(setCondition(items, 1, 1, b)).toEqual([a, { or: [a, b] }, items[2]]);
    expect(setCondition(items, 0, 0, b)[0]).toBe(b);
  });
});

describe('custom columns', () => {
  it('come from custom and calculated fields outside the built-in keys, with widths and sorting by kind', () => {
    const cols = customColumns(
      [
        field('title', 'text', { custom: false }),
        field('seats', 'number', { custom: true }),
        field('labels', 'tags', { custom: true }),
        field('score2', 'text', { calculated: true }),
        field('value', 'currency', { custom: true }),
      ],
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
    [field('x', 'date'), Date.UTC(2024, 2, 4) / 1000, 'Mar 4, 2024'],
  ])('%o shows %j as %j', (f, v, text) => expect(formatCell(f, v, 'EUR')).toBe(text));
});

describe('custom columns of a list without a column menu', () => {
  const cols = ['f:seats', 'f:tier', 'f:region'].map((id) => ({ id }));
  it.each([
    [null, ['f:tier']],
    [[], ['f:tier']],
    [
      ['region', 'name', 'f:seats', 'f:gone'],
      ['f:region', 'f:seats'],
    ],
    [['name'], []],
  ])('view columns %j show %j', (viewColumns, want) => {
    expect(shownCustomColumns(cols, viewColumns, new Set(['tier'])).map((c) => c.id)).toEqual(want);
  });
});
