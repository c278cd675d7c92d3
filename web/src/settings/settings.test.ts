import { describe, expect, it } from 'vitest';
import { acceleratorLabel } from '../platform';
import { readPoints, removeWeight, setWeight, sourceKey, sourceLabel, weightsText, type Weights } from './scoring';
import { defaultChoices, mergeFields, type MergeRecord } from './merge';
import { acceleratorFromKey, backupNote, hintText, readCurrency, readRenewalDays, readStaleDays, readTaxSetting, readTime, slug } from './text';

describe('anchors and hints', () => {
  it.each([
    ['Help and about', 'help-and-about'],
    ['Data and backups', 'data-and-backups'],
    ['  AI: apps & more!  ', 'ai-apps-more'],
    ['Quick capture', 'quick-capture'],
  ])('%s -> %s', (title, want) => expect(slug(title)).toBe(want));

  it.each([
    ['Used for new deals.', 'Used for new deals'],
    ['Ask is read only. Assist asks before it changes anything.', 'Ask is read only. Assist asks before it changes anything.'],
    ['Sure? Then go.', 'Sure? Then go.'],
    ['Version 1.0.1.', 'Version 1.0.1'],
    ['No period', 'No period'],
  ])('hint %s', (hint, want) => expect(hintText(hint)).toBe(want));
});

describe('field readings', () => {
  it('currency: three letters in capitals, anything else refused', () => {
    expect(readCurrency(' eur ')).toBe('EUR');
    for (const bad of ['EURO', 'EU1', '', 'E U']) expect(readCurrency(bad)).toBeNull();
  });

  it.each([
    ['0', '14'],
    ['-5', '1'],
    ['2.6', '3'],
    ['', '14'],
    ['abc', '14'],
    ['0.4', '14'],
    ['30', '30'],
  ])('stale days %j -> %s', (text, want) => expect(readStaleDays(text)).toBe(want));

  it('quote defaults: the tax rate in basis points, the renewal lead in whole days', () => {
    const tax: [string, string | null][] = [
      ['7,5', '750'],
      ['120', '10000'],
      ['19%', '1900'],
      ['abc', null],
    ];
    for (const [text, want] of tax) expect(readTaxSetting(text), text).toBe(want);
    const days: [string, string | null][] = [
      ['12.4', '12'],
      ['12.5', '13'],
      ['0', '0'],
      ['-3', null],
      ['abc', null],
    ];
    for (const [text, want] of days) expect(readRenewalDays(text), text).toBe(want);
  });

  it('time: only HH:MM', () => {
    expect(readTime('08:30')).toBe('08:30');
    for (const bad of ['', '8:30', '08:30:00']) expect(readTime(bad)).toBeNull();
  });
});

describe('shortcut recorder', () => {
  const press = (code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}) =>
    acceleratorFromKey({ code, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });

  it.each([
    ['KeyK', { ctrlKey: true, altKey: true }, 'Control+Alt+K'],
    ['Digit5', { altKey: true, shiftKey: true }, 'Alt+Shift+5'],
    ['KeyK', { metaKey: true }, 'Command+K'],
    ['Space', { ctrlKey: true, shiftKey: true, metaKey: true, altKey: true }, 'Control+Alt+Shift+Command+Space'],
    ['F12', { ctrlKey: true }, 'Control+F12'],
  ] as const)('%s with %o -> %s', (code, mods, want) => expect(press(code, mods)).toBe(want));

  it.each([
    ['KeyK', {}],
    ['Comma', { ctrlKey: true }],
    ['ControlLeft', { ctrlKey: true }],
    ['ArrowUp', { altKey: true }],
    ['Numpad5', { ctrlKey: true }],
    ['F100', { ctrlKey: true }],
  ] as const)('%s with %o builds nothing', (code, mods) => expect(press(code, mods)).toBeNull());

  it('shows stored names in this edition’s words', () => {
    expect(acceleratorLabel('Control+Alt+K')).toBe('Ctrl+Alt+K');
    expect(acceleratorLabel('Command+Shift+5')).toBe('Super+Shift+5');
  });
});

describe('backup notes', () => {
  it.each([
    ['crm-20260101-101010.db', ''],
    ['crm-20260101-101010-before-restore.db', ' · before restore'],
    ['crm-20260101-101010-pre-v1.0.0.db', ' · before update'],
    ['crm-20260101-101010-pre-update-1.1.0.db', ' · before update'],
  ])('%s', (name, want) => expect(backupNote(name)).toBe(want));
});

describe('merge defaults', () => {
  const fields = mergeFields.contact;
  const rec = (id: number, updatedAt: number, v: Record<string, unknown>): MergeRecord => ({ id, updatedAt, name: 'Ann', ...v });

  it('takes the only value, and of two different values the newer one', () => {
    const a = rec(1, 100, { email: 'a@x.test', phone: null, title: 'CEO', notes: 'same' });
    const b = rec(2, 200, { email: 'b@x.test', phone: '+1 555', title: '', notes: 'same' });
    expect(defaultChoices(fields, a, b)).toEqual({
      name: 'survivor',
      email: 'loser',
      phone: 'loser',
      title: 'survivor',
      company_id: 'survivor',
      notes: 'survivor',
    });
  });

  it('swapping the kept record recomputes every field', () => {
    const a = rec(1, 100, { email: 'a@x.test', phone: null, title: 'CEO' });
    const b = rec(2, 200, { email: 'b@x.test', phone: '+1 555', title: '' });
    expect(defaultChoices(fields, b, a)).toMatchObject({ email: 'survivor', phone: 'survivor', title: 'loser' });
  });

  it('reads the company by name', () => {
    const names = new Map([
      [7, 'Acme'],
      [8, 'Beta'],
    ]);
    const a = rec(1, 300, { companyId: null });
    const b = rec(2, 100, { companyId: 8 });
    expect(defaultChoices(fields, a, b, (id) => names.get(id)).company_id).toBe('loser');
    expect(defaultChoices(fields, rec(1, 300, { companyId: 7 }), b, (id) => names.get(id)).company_id).toBe('survivor');
  });
});

describe('lead-scoring weights', () => {
  it.each([
    ['250', 100],
    ['-250', -100],
    ['7.6', 8],
    ['-0.2', 0],
    ['', 0],
    ['abc', 0],
  ])('points %j -> %d', (text, want) => expect(readPoints(text)).toBe(want));

  it('keeps keys in received order and adds new ones at the end', () => {
    let w: Weights = [
      ['has_email', 5],
      ['source:web', 3],
    ];
    w = setWeight(w, 'has_email', 9);
    w = setWeight(w, 'tag:4', 10);
    expect(w).toEqual([
      ['has_email', 9],
      ['source:web', 3],
      ['tag:4', 10],
    ]);
    expect(weightsText(removeWeight(w, 'source:web'))).toBe('[["has_email",9],["tag:4",10]]');
  });

  it('stores a source in lower case and shows it with a capital', () => {
    expect(sourceKey('  Podcast ')).toBe('source:podcast');
    expect(sourceKey('   ')).toBeNull();
    expect(sourceLabel('podcast')).toBe('Podcast');
    expect(sourceLabel('1st party')).toBe('1st party');
  });
});
