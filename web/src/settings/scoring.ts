// Lead-scoring weights as the screen holds them: keys in the order received, new keys at the end.

export type Weights = [string, number][];

export const fixedSignals: [string, string][] = [
  ['has_email', 'Has an email address'],
  ['has_phone', 'Has a phone number'],
  ['has_company', 'Has a company'],
  ['recency_30', 'Contacted in the last 30 days'],
  ['recency_60', 'Contacted in the last 60 days'],
  ['recency_90', 'Contacted in the last 90 days'],
  ['deal_any', 'Has an open deal'],
  ['deal_1000', 'Open deals worth 1,000 or more'],
  ['deal_10000', 'Open deals worth 10,000 or more'],
];

/** Points as typed: rounded and kept within −100 to 100; empty or not a number gives 0. */
export function readPoints(text: string): number {
  const n = text.trim() === '' ? NaN : Number(text);
  if (!Number.isFinite(n)) return 0;
  return Math.min(100, Math.max(-100, Math.round(n))) || 0;
}

/** Sets a key's weight in place, or adds it at the end. */
export function setWeight(w: Weights, key: string, weight: number): Weights {
  const i = w.findIndex(([k]) => k === key);
  if (i < 0) return [...w, [key, weight]];
  const out = w.slice();
  out[i] = [key, weight];
  return out;
}

export const removeWeight = (w: Weights, key: string): Weights => w.filter(([k]) => k !== key);

/** A source's label: the stored lower-case name with a capital first letter. */
export function sourceLabel(name: string): string {
  return /^[a-z]/.test(name) ? name[0].toUpperCase() + name.slice(1) : name;
}

/** The key a typed source adds, or null when nothing was typed. */
export function sourceKey(text: string): string | null {
  const t = text.trim().toLowerCase();
  return t ? `source:${t}` : null;
}

/** The text compared with the saved state for "Unsaved changes". */
export const weightsText = (w: Weights) => JSON.stringify(w);
