import type { Deal, Id } from '../api/types';

// The deals list's pure parts: its page, sort fields, subtitle and the rows kept between answers.

/** The most ids one query asks for. */
export const dealListLimit = 2000;

/** Backend sort fields of the built-in columns; Contact has none. */
export const dealSortFields: Record<string, string> = { title: 'title', stage: 'stage_id', close: 'expected_close_at', value: 'value' };

/** Catalogue keys the built-in columns already cover. */
export const dealBuiltInKeys: ReadonlySet<string> = new Set(['title', 'value', 'stage_id', 'expected_close_at', 'contact_id', 'created_at']);

const grouping = new Intl.NumberFormat('en-US');

/** "1 deal", "12 deals", and " · first 2,000 shown" when the total is above the page. */
export function dealsSubtitle(total: number, limit = dealListLimit): string {
  const s = `${grouping.format(total)} ${total === 1 ? 'deal' : 'deals'}`;
  return total > limit ? `${s} · first ${grouping.format(limit)} shown` : s;
}

/** Same content: every member equal, `custom` compared as JSON. */
export function sameDeal(a: Deal, b: Deal): boolean {
  if (a === b) return true;
  const ka = Object.keys(a) as (keyof Deal)[];
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    if (a[k] === b[k]) continue;
    if (k === 'custom' && JSON.stringify(a.custom) === JSON.stringify(b.custom)) continue;
    return false;
  }
  return true;
}

/**
 * The answer's deals that the store still holds. A delete leaves the store at once and the
 * backend a moment later: a query asked in between still names the deal, and no later change
 * of the store would ask again.
 */
export function stillHeld(next: Deal[], held: ReadonlyMap<Id, unknown>): Deal[] {
  return next.every((d) => held.has(d.id)) ? next : next.filter((d) => held.has(d.id));
}

/**
 * The new answer's rows with every unchanged deal kept as the object shown before, so a
 * memoised row re-renders only for a deal that changed. `updatedAt` has one-second steps, so
 * two edits in one second would look alike by it alone: the content decides.
 */
export function keepUnchanged(before: Map<Id, Deal>, next: Deal[]): Deal[] {
  return next.map((d) => {
    const old = before.get(d.id);
    return old && old.updatedAt === d.updatedAt && sameDeal(old, d) ? old : d;
  });
}
