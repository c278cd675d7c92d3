import { describe, expect, it } from 'vitest';
import type { LooseRecord, Pipeline } from '../api/types';
import { newProduct, productLine, readPrice, readTax, taxText } from './catalog';
import { addChoices, goodFormula, markSpan, needsPreview, newField, previewText, splitChoices, typeOptions, withType, type EditedField } from './fieldsettings';
import { readHealth, readProbability, requiredChoices, selectedPipeline, toggled } from './pipelines';

describe('pipeline and stage readings', () => {
  it.each([
    ['55%', 55],
    [' 55 % ', 55],
    ['140', 140],
    ['12.5', 12.5],
    ['abc', null],
    ['%', null],
    ['', null],
  ])('win probability %j -> %j', (text, want) => expect(readProbability(text)).toBe(want));

  const stored = { amber: 7, red: 14 };
  it.each([
    ['7', '14', { kind: 'same' }],
    ['7.2', '13.8', { kind: 'same' }],
    ['2', '6', { kind: 'set', amber: 2, red: 6 }],
    ['2.4', '6.6', { kind: 'set', amber: 2, red: 7 }],
    ['5', '5', { kind: 'refused' }],
    ['0', '3', { kind: 'refused' }],
    ['6', '4', { kind: 'refused' }],
    ['', '9', { kind: 'refused' }],
    ['abc', '9', { kind: 'refused' }],
  ])('health amber %j red %j', (amber, red, want) => expect(readHealth(amber, red, stored)).toEqual(want));

  it('offers the fixed required fields, then live non-formula deal fields by position', () => {
    const defs = [
      { entity: 'deal', key: 'region', label: 'Region', type: 'text', position: 2, archivedAt: null },
      { entity: 'deal', key: 'budget', label: 'Budget', type: 'number', position: 1, archivedAt: null },
      { entity: 'deal', key: 'double', label: 'Double', type: 'calculated', position: 0, archivedAt: null },
      { entity: 'deal', key: 'old', label: 'Old', type: 'text', position: 3, archivedAt: 100 },
      { entity: 'contact', key: 'industry', label: 'Industry', type: 'text', position: 0, archivedAt: null },
    ] as unknown as LooseRecord[];
    expect(requiredChoices(defs)).toEqual([
      ['value', 'Value'],
      ['expectedClose', 'Expected close date'],
      ['contact', 'Contact'],
      ['company', 'Company'],
      ['custom:budget', 'Budget'],
      ['custom:region', 'Region'],
    ]);
  });

  it('selects the chosen active pipeline, else the default, else the first', () => {
    const p = (id: number, isDefault = false) => ({ id, name: `P${id}`, position: id, isDefault, archivedAt: null }) as Pipeline;
    expect(selectedPipeline([p(1), p(2, true), p(3)], 3)?.id).toBe(3);
    // An archived or unknown choice falls back.
    expect(selectedPipeline([p(1), p(2, true)], 9)?.id).toBe(2);
    expect(selectedPipeline([p(1), p(2)], null)?.id).toBe(1);
    expect(selectedPipeline([], 1)).toBeUndefined();
  });

  it('toggles a key at the end or out, never twice', () => {
    expect(toggled(['value'], 'contact', true)).toEqual(['value', 'contact']);
    expect(toggled(['value', 'contact'], 'value', true)).toEqual(['contact', 'value']);
    expect(toggled(['value', 'contact'], 'value', false)).toEqual(['contact']);
  });
});

describe('field settings', () => {
  it('keeps a stored field on its side of Formula; a new one may pick any type', () => {
    const enabled = (stored: string | null) =>
      typeOptions(stored)
        .filter((o) => !o.disabled)
        .map((o) => o.label);
    expect(enabled('calculated')).toEqual(['Formula']);
    expect(enabled('text')).not.toContain('Formula');
    expect(enabled('text')).toHaveLength(11);
    expect(enabled(null)).toHaveLength(12);
    expect(typeOptions(null).map((o) => o.label)[0]).toBe('Text');
  });

  it('keeps the formula text only for Formula', () => {
    const f = { ...newField('deal'), type: 'calculated', expression: 'value * 2' };
    expect(withType(f, 'calculated').expression).toBe('value * 2');
    expect(withType(newField('deal'), 'calculated').expression).toBe('');
    expect(withType(f, 'number').expression).toBeNull();
  });

  it('adds typed choices up to the last comma, trimmed, without empties or duplicates', () => {
    expect(splitChoices('a, b')).toEqual({ add: ['a'], rest: 'b' });
    expect(splitChoices('a')).toEqual({ add: [], rest: 'a' });
    expect(splitChoices(' x,,y,')).toEqual({ add: [' x', '', 'y'], rest: '' });
    expect(addChoices(['x'], [' x', '', ' y ', 'y'])).toEqual(['x', 'y']);
  });

  it('asks for a preview on a type change or a dropped choice only', () => {
    const stored: EditedField = { ...newField('contact'), id: 1, key: 'tier', type: 'single_select', options: ['A', 'B'] };
    expect(needsPreview(null, stored)).toBe(false);
    expect(needsPreview(stored, { ...stored, options: ['A', 'B', 'C'] })).toBe(false);
    expect(needsPreview(stored, { ...stored, options: ['B', 'A'] })).toBe(false);
    expect(needsPreview(stored, { ...stored, options: ['A'] })).toBe(true);
    expect(needsPreview(stored, { ...stored, type: 'multi_select' })).toBe(true);
    expect(needsPreview({ ...stored, type: 'text', options: [] }, { ...stored, type: 'text', options: [], label: 'x' })).toBe(false);
  });

  it.each([
    [{ total: 10, converted: 8, archived: 2, samples: ['abc', 'n/a'] }, "8 of 10 values will convert. 2 can't convert (“abc”, “n/a”). They will be set aside, not deleted.", true],
    [{ total: 1, converted: 1, archived: 0, samples: [] }, '1 of 1 value will convert.', false],
    [
      { total: 9, converted: 2, archived: 7, samples: ['a', 'b', 'c', 'd', 'e'] },
      "2 of 9 values will convert. 7 can't convert (“a”, “b”, “c”, “d”, “e”, …). They will be set aside, not deleted.",
      true,
    ],
  ])('preview %j', (p, text, warn) => expect(previewText(p)).toEqual({ text, warn }));

  it.each([
    ['missing + 1', 0, 7, ['', 'missing', ' + 1']],
    ['value +', 7, 7, ['value +', ' ', '']],
    // The backend may point one past the end.
    ['', 0, 1, ['', ' ', '']],
    // Offsets count code points.
    ['"😀" + x', 6, 7, ['"😀" + ', 'x', '']],
  ])('marks %j from %d to %d', (expr, start, end, want) => expect(markSpan(expr, start, end)).toEqual(want));

  it('words the checked result type', () => {
    expect(goodFormula('number')).toBe('Looks good: this formula gives a number.');
    expect(goodFormula('boolean')).toBe('Looks good: this formula gives true or false.');
  });
});

describe('catalog', () => {
  it.each([
    ['8,25 %', 825],
    ['8.25', 825],
    ['120', 10_000],
    ['-5', 0],
    ['', 0],
    [' % ', 0],
    ['abc', null],
  ])('tax %j -> %j basis points', (text, want) => expect(readTax(text)).toBe(want));

  it.each([
    [825, '8.25'],
    [850, '8.5'],
    [800, '8'],
    [1, '0.01'],
    [0, '0'],
  ])('tax text of %d', (bp, want) => expect(taxText(bp)).toBe(want));

  it('reads prices with suffixes and keeps a leading minus', () => {
    expect(readPrice('1.5k')).toBe(150_000);
    expect(readPrice('-50')).toBe(-5_000);
    expect(readPrice('abc')).toBeNull();
  });

  it('starts a new product with the settings currency and tax rate', () => {
    expect(newProduct({ currency: 'EUR', defaultTaxBp: '825' })).toMatchObject({ currency: 'EUR', taxBp: 825, unitPriceCents: 0, id: null });
    expect(newProduct({})).toMatchObject({ currency: 'USD', taxBp: 0 });
  });

  it('describes a product in one line, leaving out what it lacks', () => {
    const p = { ...newProduct({}), name: 'Design', unitPriceCents: 150_000, unit: 'hour', recurringInterval: 'month' as const, taxBp: 825, sku: 'SKU-1' };
    expect(productLine(p)).toBe('$1,500 per hour · every month · tax 8.25% · SKU-1');
    expect(productLine({ ...newProduct({}), unitPriceCents: 1250 })).toBe('$12.50');
  });
});
