import { describe, expect, it, vi } from 'vitest';
import { extractMatch, extractTags, firstContactMatching, parseContactText, parseDealText, parseFollowupText, parseNoteText, personMentionPattern } from './parsers';

// npm test pins TZ to Europe/Berlin; summer time ends there on Sunday 25 October 2026.
const ref = new Date(2026, 9, 24, 10, 0); // Saturday 24 Oct 2026, 10:00 CEST

describe('contact lines', () => {
  const full = { name: 'Anna Berg', email: 'anna@example.com', phone: '+1 (555) 010-2000', company: 'Acme Widgets Inc', tags: ['lead', 'vip'] };
  it.each([
    ['Anna Berg anna@example.com +1 (555) 010-2000 @Acme Widgets Inc #lead #vip', full],
    ['Anna Berg anna@example.com @Acme Widgets Inc +1 (555) 010-2000 #lead #vip', full],
    ['Anna Berg anna@example.com @Acme Widgets Inc (555) 010-2000 #lead #vip', { ...full, phone: '(555) 010-2000' }],
    ['@[Acme Widgets] Bo', { name: 'Bo', email: null, phone: null, company: 'Acme Widgets', tags: [] }],
    ['  Bo   Lind  #ünïcode_tag-2 ', { name: 'Bo Lind', email: null, phone: null, company: null, tags: ['ünïcode_tag-2'] }],
    ['@Acme', { name: '', email: null, phone: null, company: 'Acme', tags: [] }],
  ])('%s', (line, want) => {
    expect(parseContactText(line)).toEqual(want);
  });
});

describe('note lines', () => {
  it.each([
    ['@[Anna Berg] called about the renewal', { contact: 'Anna Berg', body: 'called about the renewal' }],
    ['@Anna hi', { contact: 'Anna', body: 'hi' }],
    ['met at a@b.com fair', { contact: null, body: 'met at a@b.com fair' }],
  ])('%s', (line, want) => {
    expect(parseNoteText(line)).toEqual(want);
  });
});

describe('follow-up lines', () => {
  const at = (d: number, h: number, min = 0) => new Date(2026, 9, d, h, min);
  it.each([
    // all but the last land after the clock change
    ['Send the proposal @Bo +2d', 'Send the proposal', at(26, 9), 'Bo'],
    ['Call Bo by Friday', 'Call Bo', at(30, 9), null],
    ['Call Bo tomorrow 3pm', 'Call Bo', at(25, 15), null],
    ['Ping @[Anna Berg] +1w', 'Ping', at(31, 9), 'Anna Berg'],
    ['Renew @Acme on Nov 2 at 11am', 'Renew', new Date(2026, 10, 2, 11), 'Acme'],
  ])('%s', (line, note, due, contact) => {
    const got = parseFollowupText(line, ref);
    expect(got.note).toBe(note);
    expect(got.contact).toBe(contact);
    expect(got.dueAt?.getTime()).toBe(due.getTime());
  });

  it('counts minutes exactly, also across the clock change', () => {
    const late = new Date(2026, 9, 25, 1, 30); // 01:30 CEST, the hour before 03:00 -> 02:00
    expect(parseFollowupText('Check +90min', late).dueAt!.getTime() - late.getTime()).toBe(90 * 60_000);
  });

  it('has no date without one', () => {
    expect(parseFollowupText('Call Bo', ref)).toEqual({ note: 'Call Bo', dueAt: null, contact: null });
  });
});

describe('deal lines', () => {
  it.each([
    ['Website 4.5k EUR @Acme', { title: 'Website', valueCents: 450_000, currency: 'EUR', company: 'Acme' }],
    ['Audit £1,200', { title: 'Audit', valueCents: 120_000, currency: 'GBP', company: null }],
    ['Retainer $99.99', { title: 'Retainer', valueCents: 9_999, currency: 'USD', company: null }],
    ['Workshop 300 usd', { title: 'Workshop', valueCents: 30_000, currency: 'USD', company: null }],
    // "for" is no currency code, so it stays in the title
    ['Audit 300 for Acme', { title: 'Audit for Acme', valueCents: 30_000, currency: null, company: null }],
    ['Audit €300 for @Acme', { title: 'Audit for', valueCents: 30_000, currency: 'EUR', company: 'Acme' }],
    ['Brand refresh', { title: 'Brand refresh', valueCents: 0, currency: null, company: null }],
    ['4.5k', { title: '', valueCents: 450_000, currency: null, company: null }],
  ])('%s', (line, want) => {
    expect(parseDealText(line)).toEqual(want);
  });
});

describe('helpers', () => {
  it('extractMatch leaves text without a match unchanged', () => {
    expect(extractMatch('  no  mention ', personMentionPattern)).toEqual([null, '  no  mention ']);
    expect(extractMatch('a  @Bo   b', personMentionPattern)).toEqual(['Bo', 'a b']);
  });

  it('extractTags keeps order and removes every tag', () => {
    expect(extractTags('#b x #a #b')).toEqual([['b', 'a', 'b'], 'x']);
  });

  it('firstContactMatching calls the search only for a name', async () => {
    const contactsSearch = vi.fn(async () => ({ ids: [7, 8], total: 2 }));
    expect(await firstContactMatching('', { contactsSearch })).toBeNull();
    expect(await firstContactMatching('  ', { contactsSearch })).toBeNull();
    expect(contactsSearch).not.toHaveBeenCalled();
    expect(await firstContactMatching('Anna Berg', { contactsSearch })).toBe(7);
    expect(contactsSearch).toHaveBeenCalledWith({ query: 'Anna Berg', limit: 1 });
  });
});
