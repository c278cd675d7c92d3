// The assistant settings' derived values: what a typed cap or price saves, the price table read
// from its stored text, and the Auto tools list.

export const autoTools = ['log_activity', 'add_tag', 'create_followup', 'complete_followup', 'snooze_followup', 'set_lifecycle'] as const;

export const minKeyLength = 20;

/** Reads a typed number; blank or not a number gives null. */
function typedNumber(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const v = Number(t);
  return Number.isFinite(v) ? v : null;
}

/** The cap in cents for a typed dollar amount, at least 0; null when it is not a number. */
export function capCents(text: string): number | null {
  const v = typedNumber(text);
  return v === null ? null : Math.max(0, Math.round(v * 100));
}

/** A typed price in cents; null when it is not a number or negative. */
export function priceCents(text: string): number | null {
  const v = typedNumber(text);
  return v === null || v < 0 ? null : Math.round(v * 100);
}

export type PriceTable = Record<string, [number, number]>;

/** The stored price table; text that does not parse, or is not a map of pairs, gives an empty one. */
export function parsePrices(text: string | undefined): PriceTable {
  if (!text) return {};
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: PriceTable = {};
    for (const [model, pair] of Object.entries(v as Record<string, unknown>)) {
      if (Array.isArray(pair) && pair.length === 2 && pair.every((n) => typeof n === 'number')) out[model] = [pair[0], pair[1]];
    }
    return out;
  } catch {
    return {};
  }
}

/** The table with one price replaced, as the text to store. */
export function withPrice(table: PriceTable, model: string, side: 0 | 1, cents: number): string {
  const pair: [number, number] = [...(table[model] ?? [0, 0])] as [number, number];
  pair[side] = cents;
  return JSON.stringify({ ...table, [model]: pair });
}

export function autoToolSet(list: string | undefined): Set<string> {
  return new Set(
    (list ?? '')
      .split(',')
      .map((s) => s.trim())
      .filter(Boolean),
  );
}

/** The list with a tool added at the end or removed. */
export function toggledAutoTools(list: string | undefined, tool: string, on: boolean): string {
  const names = (list ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter(Boolean);
  const rest = names.filter((n) => n !== tool);
  return (on ? [...rest, tool] : rest).join(',');
}

/** This month's share of the cap, from 0 to 1; 0 when there is no cap. */
export function spendShare(monthMicros: number, capMicros: number): number {
  return capMicros > 0 ? Math.min(1, Math.max(0, monthMicros / capMicros)) : 0;
}

const compact = new Intl.NumberFormat('en-US', { notation: 'compact', maximumFractionDigits: 1 });

export function compactCount(n: number): string {
  return compact.format(n);
}

/** A briefing time as the field must hold it: two digits, a colon, two digits. */
export function isBriefingTime(text: string): boolean {
  return /^\d\d:\d\d$/.test(text);
}
