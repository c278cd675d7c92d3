import { dayLabel, fromSeconds, toSeconds } from '../format/dates';

// A custom date is a calendar day, stored as that day's UTC midnight (imports store it so). Read
// back in local time it would show a day early west of UTC, so a value lying on a UTC midnight is
// shown by its UTC day; any other value (written by hand, older builds) by its local day.

const daySeconds = 86_400;

/** The stored form of the local day `d` falls on: that day's UTC midnight. */
export function customDateValue(d: Date): number {
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 1000;
}

/** The calendar day a stored custom date stands for, as local midnight of that day. */
export function customDateDay(s: number): Date {
  if (s % daySeconds !== 0) return fromSeconds(s);
  const u = fromSeconds(s);
  return new Date(u.getUTCFullYear(), u.getUTCMonth(), u.getUTCDate());
}

/** "Today", "Mar 4", "Mar 4, 2025" for a stored custom date. */
export function customDateLabel(s: number, now: Date = new Date()): string {
  return dayLabel(toSeconds(customDateDay(s)), now);
}
