import { parseMoney } from '../format/money';

// Readings of the deal sheet's typed fields: null means unreadable (the field resets).

/** A deal value in cents; a negative reading is unreadable, a deal is never worth less than 0. */
export function readValue(text: string): number | null {
  const cents = parseMoney(text);
  return cents === null || cents < 0 ? null : cents;
}

/** Three letters A-Z after trimming and upper-casing. */
export function readCurrency(text: string): string | null {
  const t = text.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(t) ? t : null;
}

/** A win probability: empty is no override (null), else a whole percent 0..100; undefined when unreadable. */
export function readProbability(text: string): number | null | undefined {
  const t = text.replace(/%/g, '').trim();
  if (t === '') return null;
  const n = Number(t);
  if (!Number.isFinite(n)) return undefined;
  return Math.min(100, Math.max(0, Math.round(n)));
}

/** The value as plain currency units ("4500", "4500.5"). */
export const valueText = (cents: number) => String(cents / 100);

/** A yearly value's monthly share in cents. */
export const monthlyShare = (cents: number) => Math.round(cents / 12);

export type Billing = 'one_time' | 'month' | 'year';

export function billingOf(d: { kind: string; billingInterval: string | null }): Billing {
  if (d.kind !== 'recurring') return 'one_time';
  return d.billingInterval === 'year' ? 'year' : 'month';
}

export function billingPatch(b: Billing): Record<string, unknown> {
  return b === 'one_time' ? { kind: 'one_time' } : { kind: 'recurring', billingInterval: b };
}
