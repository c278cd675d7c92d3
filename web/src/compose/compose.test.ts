import { describe, expect, it } from 'vitest';
import type { LooseRecord } from '../api/types';
import { appStore, resetStore } from '../store/appStore';
import { fillPlaceholders, insertAt, matchSnippets, placeholderValues, recordOnScreen, renderNotice, snippetTrigger } from './placeholders';

describe('fillPlaceholders', () => {
  it.each([
    ['Hi {first_name|there},', {}, 'Hi there,'],
    ['Hi {first_name|there},', { first_name: 'Ann' }, 'Hi Ann,'],
    ['Hi {first_name},', {}, 'Hi ,'],
    ['{ name }!', { name: 'Ann Lee' }, 'Ann Lee!'],
    ['{first name} {deal-value} {nope}', { first_name: 'Ann' }, '{first name} {deal-value} {nope}'],
    ['{custom.industry} / {custom.industry|none}', {}, '{custom.industry} / {custom.industry|none}'],
    ['{{name}}', { name: 'A' }, '{A}'],
    ['{my_name|me} at {booking_link}', { my_name: 'Bo', booking_link: '' }, 'Bo at '],
  ])('%j with %j reads %j', (text, values, out) => expect(fillPlaceholders(text, values)).toBe(out));
});

describe('placeholderValues', () => {
  it('reads the contact, else the deal’s contact, with the deal’s company first and its value when above 0', () => {
    resetStore();
    appStore.setState({
      contacts: [{ id: 1, name: 'Ann  Marie Lee', email: 'ann@x.test', companyId: 5, tagIds: [], lastContactedAt: null, createdAt: 0, lifecycle: 'lead', score: 0, source: null }],
      contactIndex: new Map([[1, 0]]),
      companies: new Map([
        [5, { id: 5, name: 'Acme' }],
        [6, { id: 6, name: 'Globex' }],
      ]),
      deals: new Map([
        [9, { id: 9, contactId: 1, companyId: 6, title: 'Renewal', valueCents: 450_000, currency: 'USD' } as never],
        [10, { id: 10, contactId: 1, companyId: null, title: 'Free', valueCents: 0, currency: 'USD' } as never],
      ]),
      settings: { myName: 'Bo' },
    });
    expect(placeholderValues(1, null)).toMatchObject({
      first_name: 'Ann',
      last_name: 'Marie Lee',
      company: 'Acme',
      email: 'ann@x.test',
      deal_title: '',
      my_name: 'Bo',
      booking_link: '',
    });
    expect(placeholderValues(null, 9)).toMatchObject({ name: 'Ann  Marie Lee', company: 'Globex', deal_title: 'Renewal', deal_value: '$4,500' });
    expect(placeholderValues(null, 10)).toMatchObject({ company: 'Acme', deal_value: '' });
    expect(placeholderValues(null, null)).toMatchObject({ first_name: '', name: '' });
  });
});

describe('the snippet trigger', () => {
  const snippets = ['reply', 'Regards', 'thanks', 'rx', 'ra', 'rb', 'rc', 'rd', 're1', 're2'].map((shortcut, i) => ({ id: i + 1, shortcut, body: shortcut })) as LooseRecord[];

  it.each([
    ['a;re', null],
    ['a ;re', { start: 2, query: 're' }],
    ['; re', null],
    [';RE', { start: 0, query: 're' }],
    ['line\n;th-x_1', { start: 5, query: 'th-x_1' }],
    ['x ;', { start: 2, query: '' }],
  ])('%j opens %j', (before, out) => expect(snippetTrigger(before)).toEqual(out));

  it('matches shortcuts by prefix in any case, sorted, at most 8', () => {
    expect(matchSnippets(snippets, 're').map((s) => s.shortcut)).toEqual(['Regards', 're1', 're2', 'reply']);
    expect(matchSnippets(snippets, 'r')).toHaveLength(8);
    expect(matchSnippets(snippets, 'zz')).toEqual([]);
  });
});

describe('the page helpers', () => {
  it('finds the record on screen from the address', () => {
    expect(recordOnScreen('#/contacts/12')).toEqual({ contactId: 12, dealId: null });
    expect(recordOnScreen('#/pipeline?view=3&deal=7')).toEqual({ contactId: null, dealId: 7 });
    expect(recordOnScreen('#/contacts')).toEqual({ contactId: null, dealId: null });
  });

  it('words the render notice', () => {
    expect(renderNotice(['nope'], [])).toBe('Unknown field {nope} will show as written.');
    expect(renderNotice(['a', 'b'], ['company', 'my_name'])).toBe(
      'Unknown fields {a}, {b} will show as written. No value for {company}; add a fallback like {first_name|there}. Set your name and booking link in Settings ▸ Templates.',
    );
    expect(renderNotice(null, null)).toBe('');
  });

  it('inserts over a selection and puts the caret after', () => {
    expect(insertAt('Hi X,', 3, 4, '{name}')).toEqual({ text: 'Hi {name},', caret: 9 });
  });
});

describe('the e-mail as logged and as copied', () => {
  it('the timeline gets the subject over the message, the clipboard the "Subject:" line', async () => {
    const { emailText, loggedEmailBody } = await import('./ComposeDialog');
    expect(loggedEmailBody('Hello', 'Hi')).toBe('Hello\n\nHi');
    expect(loggedEmailBody('', 'Hi')).toBe('Hi');
    expect(emailText('Hello', 'Hi')).toBe('Subject: Hello\n\nHi');
  });
});
