import * as chrono from 'chrono-node';
import { api as defaultApi, type Api } from '../api/client';
import type { Id } from '../api/types';
import { parseWhen } from '../format/dates';
import { parseMoney } from '../format/money';

// The grammar of the capture line. Every pattern is applied to the whole line; the tag pattern
// is the only global one.

export const emailPattern = /\b[^\s@]+@[^\s@]+\.[^\s@]+\b/u;
// An opening bracket may come first so "(555) 010-2000" is kept whole.
export const phonePattern = /\+?\(?\d[\d\s().-]{6,}\d/u;
export const personMentionPattern = /(?:^|\s)@(?:\[([^\]]+)\]|([^\s#@]+))/u;
// The lazy name stops before " #", " @", " +", a bracketed or bare area code, or the end.
export const companyMentionPattern = /(?:^|\s)@(?:\[([^\]]+)\]|([^\s#@][^#@]*?)(?=\s+[#@+]|\s+\(?\d{3}|\s*$))/u;
export const tagPattern = /#([\p{L}\p{M}\p{N}_-]+)/gu;
export const relativeDatePattern = /(?:^|\s)(\+\d+\s*(?:min|mo|m|h|d|w)?)(?=\s|$)/iu;
export const amountPattern = /(?:^|\s)([$€£])?\s?(\d[\d.,]*\s?[km]?)(?:\s?(\p{L}{3}))?(?=\s|$)/iu;

const collapse = (s: string): string => s.replace(/\s+/gu, ' ').trim();

/** [the first capture that matched (else the whole match), trimmed; the text without the match]. */
export function extractMatch(text: string, pattern: RegExp): [string | null, string] {
  const m = new RegExp(pattern.source, pattern.flags.replace('g', '')).exec(text);
  if (!m) return [null, text];
  const value = m.slice(1).find((g) => g !== undefined) ?? m[0];
  const rest = `${text.slice(0, m.index)} ${text.slice(m.index + m[0].length)}`;
  return [value.trim(), collapse(rest)];
}

/** [tag names in order, the text with every tag replaced by a space]. */
export function extractTags(text: string): [string[], string] {
  const tags = [...text.matchAll(tagPattern)].map((m) => m[1]);
  return [tags, collapse(text.replace(tagPattern, ' '))];
}

export interface ContactParse {
  name: string;
  email: string | null;
  phone: string | null;
  company: string | null;
  tags: string[];
}

export function parseContactText(line: string): ContactParse {
  const [email, a] = extractMatch(line.trim(), emailPattern);
  const [company, b] = extractMatch(a, companyMentionPattern);
  const [tags, c] = extractTags(b);
  const [phone, name] = extractMatch(c, phonePattern);
  return { name: collapse(name), email, phone, company, tags };
}

export interface NoteParse {
  contact: string | null;
  body: string;
}

export function parseNoteText(line: string): NoteParse {
  const [contact, body] = extractMatch(line.trim(), personMentionPattern);
  return { contact, body: collapse(body) };
}

export interface FollowupParse {
  note: string;
  dueAt: Date | null;
  contact: string | null;
}

export function parseFollowupText(line: string, reference: Date = new Date(), defaultTime = '09:00'): FollowupParse {
  const [contact, rest] = extractMatch(line.trim(), personMentionPattern);
  let dueAt: Date | null = null;
  let left = rest;
  const [token, withoutToken] = extractMatch(rest, relativeDatePattern);
  if (token !== null) {
    dueAt = parseWhen(token, reference, defaultTime);
    left = withoutToken;
  } else {
    const found = chrono.casual.parse(rest, reference, { forwardDate: true })[0];
    if (found) {
      dueAt = parseWhen(found.text, reference, defaultTime);
      if (dueAt) left = `${rest.slice(0, found.index)} ${rest.slice(found.index + found.text.length)}`;
    }
  }
  const note = collapse(left)
    .replace(/\s(?:on|at|by)$/iu, '')
    .trim();
  return { note, dueAt, contact };
}

let isoCodes: Set<string> | null = null;

/** Three letters are a currency only when they are a known ISO 4217 code, so "300 for" stays words. */
export function isCurrencyCode(letters: string): boolean {
  isoCodes ??= new Set(Intl.supportedValuesOf('currency').map((c) => c.toUpperCase()));
  return isoCodes.has(letters.toUpperCase());
}

const symbolCurrency: Record<string, string> = { $: 'USD', '€': 'EUR', '£': 'GBP' };

export interface DealParse {
  title: string;
  valueCents: number;
  currency: string | null;
  company: string | null;
}

export function parseDealText(line: string): DealParse {
  const text = line.trim();
  let valueCents = 0;
  let currency: string | null = null;
  let rest = text;
  const m = amountPattern.exec(text);
  if (m) {
    const [whole, symbol, number, letters] = m;
    let cut = whole;
    if (letters !== undefined && isCurrencyCode(letters)) {
      currency = letters.toUpperCase();
    } else {
      // Not a currency: the letters belong to the title.
      if (letters !== undefined) cut = whole.slice(0, whole.length - letters.length);
      currency = symbol ? symbolCurrency[symbol] : null;
    }
    valueCents = parseMoney(number) ?? 0;
    if (valueCents < 0) valueCents = 0;
    rest = `${text.slice(0, m.index)} ${text.slice(m.index + cut.length)}`;
  }
  const [company, title] = extractMatch(collapse(rest), companyMentionPattern);
  return { title: collapse(title), valueCents, currency, company };
}

/** The first contact whose search matches the name; null for an empty name, without a call. */
export async function firstContactMatching(name: string | null, api: Pick<Api, 'contactsSearch'> = defaultApi): Promise<Id | null> {
  if (!name || !name.trim()) return null;
  const r = await api.contactsSearch({ query: name, limit: 1 });
  return r.ids[0] ?? null;
}
