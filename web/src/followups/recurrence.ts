import { addDays, addMonths, addWeeks, addYears } from 'date-fns';
import type { Repeat } from '../api/types';
import { parseTimeOfDay, parseWhen } from '../format/dates';

// Repeat rules as the follow-up dialog reads, shows and edits them. Every function takes its
// reference date, so the same text reads the same way in tests.

const fullDays = ['sunday', 'monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday'];
export const shortDays = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
export const dayNames = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];

export const rule = (freq: Repeat['freq'], interval = 1, more: Partial<Repeat> = {}): Repeat => ({
  freq,
  interval,
  weekdays: [],
  monthly: null,
  count: null,
  ...more,
});

function at(d: Date, time: string): Date {
  const [h, m] = parseTimeOfDay(time);
  const r = new Date(d);
  r.setHours(h, m, 0, 0);
  return r;
}

/** The first day from `from` on whose weekday is one of `days`. */
function forwardTo(from: Date, days: number[]): Date {
  let d = from;
  for (let i = 0; i < 7 && !days.includes(d.getDay()); i++) d = addDays(d, 1);
  return d;
}

/** A day word: a full weekday name, or three or more letters that begin one; one trailing "s" is dropped. */
function dayOf(word: string): number | null {
  const w = word.endsWith('s') ? word.slice(0, -1) : word;
  const full = fullDays.indexOf(w);
  if (full !== -1) return full;
  if (w.length < 3 || !/^[a-z]+$/.test(w)) return null;
  const i = fullDays.findIndex((d) => d.startsWith(w.slice(0, 3)));
  return i === -1 ? null : i;
}

export interface PhraseReading {
  rule: Repeat;
  first: Date;
}

const unitFreq = { day: 'daily', week: 'weekly', month: 'monthly', year: 'yearly' } as const;

/** Reads "every monday and thursday", "every 2 weeks on fri", "every 3 days after done"…; null when the text is no repeating phrase. */
export function readRepeatPhrase(text: string, ref: Date = new Date(), defaultTime = '09:00'): PhraseReading | null {
  const t = text.trim().toLowerCase().replace(/\s+/g, ' ');
  const base = at(ref, defaultTime);
  const byDay = { by: 'day' as const, day: ref.getDate() };
  const step = (freq: Repeat['freq'], n: number): Date =>
    freq === 'daily' ? addDays(base, n) : freq === 'weekly' ? addWeeks(base, n) : freq === 'monthly' ? addMonths(base, n) : addYears(base, n);

  const single = { daily: 'daily', weekly: 'weekly', monthly: 'monthly', yearly: 'yearly', annually: 'yearly' } as const;
  if (t in single) {
    const freq = single[t as keyof typeof single];
    return { rule: rule(freq, 1, freq === 'monthly' ? { monthly: byDay } : {}), first: step(freq, 1) };
  }
  let m = /^every(?: (\d+))? (day|week|month|year)s?$/.exec(t);
  if (m) {
    const n = Math.max(1, m[1] === undefined ? 1 : Number(m[1]));
    const freq = unitFreq[m[2] as keyof typeof unitFreq];
    return { rule: rule(freq, n, freq === 'monthly' ? { monthly: byDay } : {}), first: step(freq, n) };
  }
  const tomorrow = addDays(base, 1);
  if (t === 'every weekday' || t === 'weekdays') {
    const days = [1, 2, 3, 4, 5];
    return { rule: rule('weekly', 1, { weekdays: days }), first: forwardTo(tomorrow, days) };
  }
  m = /^every (?:(\d+) weeks? on )?(.+)$/.exec(t);
  if (m) {
    const words = m[2].split(/ ?, ?| and | & | /).filter(Boolean);
    const days = words.map(dayOf);
    if (words.length > 0 && days.every((d) => d !== null)) {
      const set = [...new Set(days as number[])].sort((a, b) => a - b);
      const n = Math.max(1, m[1] === undefined ? 1 : Number(m[1]));
      return { rule: rule('weekly', n, { weekdays: set }), first: forwardTo(tomorrow, set) };
    }
  }
  m = /^every (\d+) days? after (?:done|completion|it['’]?s done)$/.exec(t);
  if (m) {
    const n = Math.max(1, Number(m[1]));
    return { rule: rule('after_done', n), first: addDays(base, n) };
  }
  return null;
}

/** Which of its weekday a date is in its month: 1 to 4, or -1 for the last. */
export function nthWeekday(d: Date): number {
  const n = Math.ceil(d.getDate() / 7);
  const weekLater = addDays(d, 7);
  if (weekLater.getMonth() !== d.getMonth() && n >= 4) return -1;
  return Math.min(n, 4);
}

const ordinals: Record<number, string> = { 1: '1st', 2: '2nd', 3: '3rd', 4: '4th', [-1]: 'last' };
const ordinalWords: Record<number, string> = { 1: 'first', 2: 'second', 3: 'third', 4: 'fourth', [-1]: 'last' };

/** "Weekly on Mon, Thu", "Every 2 months on the last Fri", "3 days after it's done, 5 times". */
export function repeatSummary(r: Repeat): string {
  const n = r.interval;
  let s: string;
  switch (r.freq) {
    case 'daily':
      s = n === 1 ? 'Daily' : `Every ${n} days`;
      break;
    case 'weekly':
      s = n === 1 ? 'Weekly' : `Every ${n} weeks`;
      if (r.weekdays.length > 0) s += ` on ${r.weekdays.map((d) => shortDays[d]).join(', ')}`;
      break;
    case 'monthly':
      s = n === 1 ? 'Monthly' : `Every ${n} months`;
      if (r.monthly?.by === 'day') s += ` on day ${r.monthly.day}`;
      else if (r.monthly?.by === 'nth') s += ` on the ${ordinals[r.monthly.n] ?? `${r.monthly.n}th`} ${shortDays[r.monthly.weekday]}`;
      break;
    case 'yearly':
      s = n === 1 ? 'Yearly' : `Every ${n} years`;
      break;
    case 'after_done':
      s = `${n} ${n === 1 ? 'day' : 'days'} after it's done`;
      break;
  }
  return r.count != null ? `${s}, ${r.count} times` : s;
}

// The repeat editor's two selects.

export type RepeatChoice = 'none' | 'daily' | 'weekly' | 'monthly_day' | 'monthly_nth' | 'yearly' | 'after_done' | 'custom';
export type EndChoice = 'never' | 'count' | 'date';

const isCustom = (r: Repeat) => r.interval !== 1 || r.weekdays.length > 1;

/** What the first select shows for a rule. */
export function repeatChoiceOf(r: Repeat | null): RepeatChoice {
  if (!r) return 'none';
  if (r.freq === 'monthly') return r.monthly?.by === 'nth' ? 'monthly_nth' : 'monthly_day';
  if (r.freq === 'after_done') return 'after_done';
  if (isCustom(r)) return 'custom';
  return r.freq;
}

/** The first select's options for a reference day; "custom" only while the rule is one. */
export function repeatOptions(ref: Date, current: Repeat | null): { value: RepeatChoice; label: string }[] {
  const day = dayNames[ref.getDay()];
  const out: { value: RepeatChoice; label: string }[] = [
    { value: 'none', label: "Doesn't repeat" },
    { value: 'daily', label: 'Every day' },
    { value: 'weekly', label: `Every week on ${day}` },
    { value: 'monthly_day', label: `Every month on day ${ref.getDate()}` },
    { value: 'monthly_nth', label: `Every month on the ${ordinalWords[nthWeekday(ref)]} ${day}` },
    { value: 'yearly', label: 'Every year' },
    { value: 'after_done', label: "A number of days after it's done" },
  ];
  if (current && isCustom(current)) out.push({ value: 'custom', label: repeatSummary(current) });
  return out;
}

/** The rule a first-select choice sets; every choice keeps the current count. */
export function ruleForChoice(choice: RepeatChoice, ref: Date, current: Repeat | null): Repeat | null {
  const count = current?.count ?? null;
  switch (choice) {
    case 'none':
      return null;
    case 'custom':
      return current;
    case 'daily':
    case 'yearly':
      return rule(choice, 1, { count });
    case 'weekly':
      return rule('weekly', 1, { weekdays: [ref.getDay()], count });
    case 'monthly_day':
      return rule('monthly', 1, { monthly: { by: 'day', day: ref.getDate() }, count });
    case 'monthly_nth':
      return rule('monthly', 1, { monthly: { by: 'nth', n: nthWeekday(ref), weekday: ref.getDay() }, count });
    case 'after_done':
      return rule('after_done', current?.freq === 'after_done' ? current.interval : 30, { count });
  }
}

/** A rule tied to its due day follows that day when the due time moves by other means than a phrase. */
export function followDue(r: Repeat | null, due: Date): Repeat | null {
  if (!r) return r;
  if (r.freq === 'weekly' && r.weekdays.length === 1 && r.weekdays[0] !== due.getDay()) return { ...r, weekdays: [due.getDay()] };
  if (r.freq === 'monthly' && r.monthly?.by === 'day' && r.monthly.day !== due.getDate()) return { ...r, monthly: { by: 'day', day: due.getDate() } };
  if (r.freq === 'monthly' && r.monthly?.by === 'nth') {
    const n = nthWeekday(due);
    if (r.monthly.n !== n || r.monthly.weekday !== due.getDay()) return { ...r, monthly: { by: 'nth', n, weekday: due.getDay() } };
  }
  return r;
}

/** What the second select shows. */
export function endChoiceOf(r: Repeat | null, endsText: string): EndChoice {
  if (r?.count != null) return 'count';
  return endsText !== '' ? 'date' : 'never';
}

/** The rule and Ends-on text a second-select choice leaves. */
export function applyEndChoice(choice: EndChoice, r: Repeat, endsText: string): { rule: Repeat; endsText: string } {
  if (choice === 'never') return { rule: { ...r, count: null }, endsText: '' };
  if (choice === 'count') return { rule: { ...r, count: r.count ?? 5 }, endsText: '' };
  return { rule: { ...r, count: null }, endsText: endsText || 'in 3 months' };
}

export interface WhenReading {
  /** The due time, or null when none could be read and there is no current one. */
  due: Date | null;
  /** The rule of a repeating phrase, when the text was one. */
  phrase: Repeat | null;
  /** The text is not empty and nothing could be read from it. */
  invalid: boolean;
}

/** Reads the When field: a repeating phrase first, then a plain date; editing falls back to the current due time. */
export function readWhen(text: string, ref: Date, defaultTime: string, current: Date | null = null): WhenReading {
  const p = readRepeatPhrase(text, ref, defaultTime);
  if (p) return { due: p.first, phrase: p.rule, invalid: false };
  const d = parseWhen(text, ref, defaultTime);
  return { due: d ?? current, phrase: null, invalid: text.trim() !== '' && !d };
}

/** The Ends-on text as Unix seconds at 23:59 of its day; undefined when it cannot be read, null when empty. */
export function readEndsOn(text: string, ref: Date): number | null | undefined {
  if (text.trim() === '') return null;
  const d = parseWhen(text, ref, '23:59');
  return d ? Math.floor(d.getTime() / 1000) : undefined;
}

/** Unix seconds as the local yyyy-mm-dd the Ends-on field starts from. */
export function isoDay(s: number): string {
  const d = new Date(s * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
}
