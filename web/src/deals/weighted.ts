import type { Deal, Stage } from '../api/types';

/** Weighted value in cents: the override, else the stage's probability, else 0, clamped. */
export function weightedCents(deal: Deal, stage: Stage | undefined): number {
  const p = Math.min(100, Math.max(0, deal.probabilityOverride ?? stage?.probability ?? 0));
  return Math.round((deal.valueCents * p) / 100);
}
