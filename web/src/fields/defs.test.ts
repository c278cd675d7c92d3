import { describe, expect, it } from 'vitest';
import { calculatedText, fieldsOf, groupFields, missingRequired, readNumber, sameValue, type FieldDef } from './defs';

let next = 1;
const def = (over: Partial<FieldDef>): FieldDef => ({
  id: next++,
  entity: 'deal',
  key: `k${next}`,
  label: 'L',
  type: 'text',
  options: null,
  required: false,
  showInList: false,
  groupName: null,
  position: next,
  archivedAt: null,
  ...over,
});

describe('field lists', () => {
  it('keep one entity’s live fields by position and group them in order of first appearance', () => {
    const all = [
      def({ key: 'c', position: 3, groupName: 'Money' }),
      def({ key: 'a', position: 1 }),
      def({ key: 'gone', position: 0, archivedAt: 5 }),
      def({ key: 'other', entity: 'contact', position: 0 }),
      def({ key: 'b', position: 2, groupName: 'Money' }),
      def({ key: 'd', position: 4, groupName: '  ' }),
    ];
    const fields = fieldsOf(all as never, 'deal');
    expect(fields.map((f) => f.key)).toEqual(['a', 'b', 'c', 'd']);
    expect(groupFields(fields).map((g) => [g.name, g.fields.map((f) => f.key)])).toEqual([
      ['Details', ['a', 'd']],
      ['Money', ['b', 'c']],
    ]);
  });

  it('count required fields as missing when absent, null, blank or an empty list; never calculated ones', () => {
    const fields = [
      def({ key: 'a', required: true }),
      def({ key: 'b', required: true }),
      def({ key: 'c', required: true }),
      def({ key: 'd', required: true }),
      def({ key: 'e', required: true, type: 'calculated' }),
      def({ key: 'f' }),
      def({ key: 'g', required: true, type: 'checkbox' }),
    ];
    const custom = { b: null, c: '  ', d: [], g: false };
    expect(missingRequired(fields, custom).map((f) => f.key)).toEqual(['a', 'b', 'c', 'd']);
    expect(missingRequired(fields, { a: 'x', b: 0, c: ['y'], d: 'z', g: true })).toEqual([]);
  });
});

describe('readings', () => {
  it.each([
    ['1,234.5', 1234.5],
    [' -3 ', -3],
    ['.5', 0.5],
    ['', null],
    ['  ', null],
    ['12abc', undefined],
    ['1.2.3', undefined],
    ['-', undefined],
  ])('readNumber(%j) = %j', (text, want) => {
    expect(readNumber(text)).toBe(want);
  });

  it('compares values as JSON', () => {
    expect(sameValue(['a', 'b'], ['a', 'b'])).toBe(true);
    expect(sameValue(['a', 'b'], ['b', 'a'])).toBe(false);
    expect(sameValue(undefined, null)).toBe(true);
    expect(sameValue(0, null)).toBe(false);
  });

  it.each([
    [null, '—'],
    ['', '—'],
    [3.14159, '3.14'],
    [1234, '1,234'],
    ['text', 'text'],
  ])('calculatedText(%j) = %j', (v, want) => {
    expect(calculatedText(v)).toBe(want);
  });
});
