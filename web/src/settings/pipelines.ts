import type { Deal, Id, LooseRecord, Pipeline } from '../api/types';

// Pure readings of the pipeline and stage settings.

export const pipelineTemplates: [id: string, label: string][] = [
  ['sales', 'Sales'],
  ['onboarding', 'Client onboarding'],
  ['renewals', 'Retainer renewals'],
];
export const defaultTemplate = 'onboarding';

export const templateLabel = (id: string) => pipelineTemplates.find(([t]) => t === id)?.[1] ?? id;

/** The chosen pipeline while it is active, else the default one, else the first. */
export function selectedPipeline(active: Pipeline[], chosen: Id | null): Pipeline | undefined {
  return active.find((p) => p.id === chosen) ?? active.find((p) => p.isDefault) ?? active[0];
}

/** A typed win probability without its "%", or null when it is not a finite number. */
export function readProbability(text: string): number | null {
  const t = text.replace(/%/g, '').trim();
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : null;
}

export type HealthReading = { kind: 'same' } | { kind: 'refused' } | { kind: 'set'; amber: number; red: number };

/**
 * Both threshold fields read together: unchanged gives nothing to do; amber below 1, red not above
 * amber, or text that is no number is refused.
 */
export function readHealth(amberText: string, redText: string, stored: { amber: number; red: number }): HealthReading {
  const read = (t: string) => (t.trim() === '' ? NaN : Math.round(Number(t)));
  const amber = read(amberText);
  const red = read(redText);
  if (amber === stored.amber && red === stored.red) return { kind: 'same' };
  if (!Number.isFinite(amber) || !Number.isFinite(red) || amber < 1 || red <= amber) return { kind: 'refused' };
  return { kind: 'set', amber, red };
}

export const healthRefusal = 'Amber needs at least 1 day, and red more days than amber';

/** A stage's thresholds with the backend's defaults where none are stored. */
export const stageHealth = (s: { healthAmberDays?: number | null; healthRedDays?: number | null }) => ({
  amber: s.healthAmberDays ?? 7,
  red: s.healthRedDays ?? 14,
});

/** What a deal must have to enter a stage: the fixed fields, then the live, non-formula deal fields. */
export function requiredChoices(fieldDefs: LooseRecord[]): [key: string, label: string][] {
  const out: [string, string][] = [
    ['value', 'Value'],
    ['expectedClose', 'Expected close date'],
    ['contact', 'Contact'],
    ['company', 'Company'],
  ];
  const deal = fieldDefs.filter((d) => d.entity === 'deal' && !d.archivedAt && d.type !== 'calculated').sort((a, b) => Number(a.position) - Number(b.position));
  for (const d of deal) out.push([`custom:${String(d.key)}`, String(d.label)]);
  return out;
}

/** A list with the key added at the end or removed. */
export function toggled<T>(list: readonly T[], key: T, on: boolean): T[] {
  const rest = list.filter((k) => k !== key);
  return on ? [...rest, key] : rest;
}

/** The deals of each stage, counted in one pass. */
export function dealsPerStage(deals: Map<Id, Deal>): Map<Id, number> {
  const out = new Map<Id, number>();
  for (const d of deals.values()) out.set(d.stageId, (out.get(d.stageId) ?? 0) + 1);
  return out;
}

export const dealsText = (n: number) => `${n} deal${n === 1 ? '' : 's'}`;

/** A list with the item at `i` swapped with its neighbour `by` places away. */
export function swapped<T>(list: readonly T[], i: number, by: number): T[] {
  const out = list.slice();
  [out[i], out[i + by]] = [out[i + by], out[i]];
  return out;
}
