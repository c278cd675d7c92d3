import type { Id, LooseRecord } from '../api/types';
import { formatMoney } from '../format/money';
import { appStore, contactById, type AppData } from '../store/appStore';

// Placeholders filled in the page, and the snippet trigger typed in any text field.

export const placeholderKeys = ['first_name', 'last_name', 'name', 'company', 'email', 'deal_title', 'deal_value', 'my_name', 'booking_link'] as const;

export type PlaceholderValues = Partial<Record<(typeof placeholderKeys)[number], string>>;

const known = new Set<string>(placeholderKeys);

/**
 * Replaces "{key}" and "{key|fallback}" for the keys the page knows; any other placeholder
 * (an unknown key, a space or "-" in it, "{custom.…}") stays as written for the backend.
 */
export function fillPlaceholders(text: string, values: PlaceholderValues): string {
  return text.replace(/\{([^{}]*)\}/g, (whole, inner: string) => {
    const bar = inner.indexOf('|');
    const key = (bar < 0 ? inner : inner.slice(0, bar)).trim();
    if (!/^[A-Za-z0-9_.]+$/.test(key) || !known.has(key)) return whole;
    const value = values[key as keyof PlaceholderValues] ?? '';
    if (value !== '') return value;
    return bar < 0 ? '' : inner.slice(bar + 1);
  });
}

/** The page's values for a contact, or for the deal's contact when only a deal is given. */
export function placeholderValues(contactId: Id | null, dealId: Id | null, s: AppData = appStore.getState()): PlaceholderValues {
  const deal = dealId !== null ? s.deals.get(dealId) : undefined;
  const cid = contactId ?? deal?.contactId ?? null;
  const contact = cid !== null ? contactById(cid) : undefined;
  const words = (contact?.name ?? '').trim().split(/\s+/).filter(Boolean);
  const companyId = deal?.companyId ?? contact?.companyId ?? null;
  return {
    first_name: words[0] ?? '',
    last_name: words.slice(1).join(' '),
    name: contact?.name ?? '',
    company: (companyId !== null ? s.companies.get(companyId)?.name : undefined) ?? '',
    email: contact?.email ?? '',
    deal_title: deal?.title ?? '',
    deal_value: deal && deal.valueCents > 0 ? formatMoney(deal.valueCents, deal.currency) : '',
    my_name: s.settings.myName ?? '',
    booking_link: s.settings.bookingLink ?? '',
  };
}

/** The snippet query typed before the caret: ";" at the start or after white space, then letters, digits, "_" or "-". */
export function snippetTrigger(before: string): { start: number; query: string } | null {
  const m = /(^|\s);([A-Za-z0-9_-]*)$/.exec(before);
  if (!m) return null;
  return { start: m.index + m[1].length, query: m[2].toLowerCase() };
}

export interface Snippet {
  id: Id;
  shortcut: string;
  body: string;
}

export const snippetLimit = 8;

/** Snippets whose shortcut starts with the query (any case), sorted by shortcut, at most eight. */
export function matchSnippets(snippets: LooseRecord[], query: string): Snippet[] {
  return (snippets as unknown as Snippet[])
    .filter((s) => typeof s.shortcut === 'string' && s.shortcut.toLowerCase().startsWith(query))
    .sort((a, b) => (a.shortcut < b.shortcut ? -1 : a.shortcut > b.shortcut ? 1 : 0))
    .slice(0, snippetLimit);
}

/**
 * Sets a field's text through the element's own value setter (so React sees the change),
 * announces it with a bubbling `input` event and puts the caret at `caret`.
 */
export function setFieldText(field: HTMLInputElement | HTMLTextAreaElement, text: string, caret: number): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(field, text);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  field.setSelectionRange(caret, caret);
}

/** The record on screen: the contact of `/contacts/:id`, the deal of the query key `deal`. */
export function recordOnScreen(hash: string): { contactId: Id | null; dealId: Id | null } {
  const route = hash.replace(/^#/, '');
  const [path, query = ''] = route.split('?');
  const c = /^\/contacts\/(\d+)/.exec(path);
  const d = new URLSearchParams(query).get('deal');
  return { contactId: c ? Number(c[1]) : null, dealId: d && /^\d+$/.test(d) ? Number(d) : null };
}

/** The warnings under a rendered text: unknown placeholders, empty ones, and the missing own settings. */
export function renderNotice(unknown: string[] | null | undefined, empty: string[] | null | undefined): string {
  const parts: string[] = [];
  const braces = (names: string[]) => names.map((n) => `{${n}}`).join(', ');
  const u = unknown ?? [];
  if (u.length > 0) parts.push(`Unknown field${u.length > 1 ? 's' : ''} ${braces(u)} will show as written.`);
  const e = empty ?? [];
  const others = e.filter((n) => n !== 'my_name' && n !== 'booking_link');
  if (others.length > 0) parts.push(`No value for ${braces(others)}; add a fallback like {first_name|there}.`);
  if (others.length < e.length) parts.push('Set your name and booking link in Settings ▸ Templates.');
  return parts.join(' ');
}

/** The placeholders "Insert field" offers, in menu order. */
export const insertFields: [string, string][] = [
  ['First name', '{first_name|there}'],
  ['Last name', '{last_name}'],
  ['Full name', '{name}'],
  ['Company', '{company}'],
  ['Email', '{email}'],
  ['Deal title', '{deal_title}'],
  ['Deal value', '{deal_value}'],
  ['Your name', '{my_name}'],
  ['Booking link', '{booking_link}'],
];

/** Custom fields of contacts and deals offered by "Insert field": live and not calculated. */
export function insertableCustomFields(defs: LooseRecord[]): [string, string][] {
  return defs.filter((d) => (d.entity === 'contact' || d.entity === 'deal') && !d.archivedAt && d.type !== 'calculated').map((d) => [String(d.label), `{custom.${String(d.key)}}`]);
}

/** The text with `insert` in place of the selection [from, to); the caret goes after it. */
export function insertAt(text: string, from: number, to: number, insert: string): { text: string; caret: number } {
  return { text: text.slice(0, from) + insert + text.slice(to), caret: from + insert.length };
}
