import { addDays, addHours, addMinutes, addMonths, addWeeks, formatDistance, isSameDay, isSameYear } from 'date-fns';
import * as chrono from 'chrono-node';

// Instants are Unix seconds in records and dates in the page; shown in local time, English words.

export const fromSeconds = (s: number): Date => new Date(s * 1000);
export const toSeconds = (d: Date): number => Math.floor(d.getTime() / 1000);
export const nowSeconds = (): number => Math.floor(Date.now() / 1000);

const shortDay = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });
const shortDayYear = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric' });
const shortTime = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

/** "Today", "Tomorrow", "Yesterday", else "Mar 4" this year and "Mar 4, 2025" in others. */
export function dayLabel(s: number, now: Date = new Date()): string {
  const d = fromSeconds(s);
  if (isSameDay(d, now)) return 'Today';
  if (isSameDay(d, addDays(now, 1))) return 'Tomorrow';
  if (isSameDay(d, addDays(now, -1))) return 'Yesterday';
  return isSameYear(d, now) ? shortDay.format(d) : shortDayYear.format(d);
}

/** "Mar 4, 2026". */
export function longDate(s: number): string {
  return shortDayYear.format(fromSeconds(s));
}

export function dayTimeLabel(s: number, now: Date = new Date()): string {
  return `${dayLabel(s, now)}, ${shortTime.format(fromSeconds(s))}`;
}

/** "Just now" within a minute either way, else "3 days ago" or "in about 1 hour". */
export function relativeTime(s: number, now: Date = new Date()): string {
  const d = fromSeconds(s);
  const diff = d.getTime() - now.getTime();
  if (Math.abs(diff) < 60_000) return 'Just now';
  const words = formatDistance(d, now);
  return diff < 0 ? `${words} ago` : `in ${words}`;
}

/** "H:MM" as [hour, minute]; [9, 0] when the text does not match. */
export function parseTimeOfDay(text: string): [number, number] {
  const m = /^(\d{1,2}):(\d{2})$/.exec(text.trim());
  if (m) {
    const h = Number(m[1]);
    const min = Number(m[2]);
    if (h < 24 && min < 60) return [h, min];
  }
  return [9, 0];
}

function atTime(d: Date, hm: [number, number]): Date {
  const r = new Date(d);
  r.setHours(hm[0], hm[1], 0, 0);
  return r;
}

const relative = /^\+\s*(\d+)\s*(min|mo|m|h|w|d)?$/i;

/** Reads "+3", "+90min", "+2 mo", "friday", "tomorrow 3pm"; null when nothing is read. */
export function parseWhen(text: string, ref: Date = new Date(), defaultTime = '09:00'): Date | null {
  const t = text.trim();
  if (!t) return null;
  const hm = parseTimeOfDay(defaultTime);
  const rel = relative.exec(t);
  if (rel) {
    const n = Number(rel[1]);
    switch ((rel[2] ?? 'd').toLowerCase()) {
      case 'm':
      case 'min':
        return addMinutes(ref, n);
      case 'h':
        return addHours(ref, n);
      case 'w':
        return atTime(addWeeks(ref, n), hm);
      case 'mo':
        return atTime(addMonths(ref, n), hm);
      default:
        return atTime(addDays(ref, n), hm);
    }
  }
  const results = chrono.casual.parse(t, ref, { forwardDate: true });
  if (results.length === 0) return null;
  const start = results[0].start;
  const d = start.date();
  return start.isCertain('hour') ? d : atTime(d, hm);
}

export interface WhenPreset {
  label: string;
  date: Date;
}

export function whenPresets(ref: Date = new Date(), defaultTime = '09:00'): WhenPreset[] {
  const hm = parseTimeOfDay(defaultTime);
  const daysToMonday = (8 - ref.getDay()) % 7 || 7;
  return [
    { label: '1 hour', date: addHours(ref, 1) },
    { label: `Tomorrow ${defaultTime}`, date: atTime(addDays(ref, 1), hm) },
    { label: `Next Monday ${defaultTime}`, date: atTime(addDays(ref, daysToMonday), hm) },
  ];
}
