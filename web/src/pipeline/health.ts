import type { Deal, Followup, Id, Seconds, Stage } from '../api/types';

// Deal health, shared by the board's badges and Today's list of deals needing attention.

const day = 86_400;

/** The `staleDealDays` setting: anything that is not a positive number counts as 14. */
export function staleDealDays(setting: string | undefined | null): number {
  const n = setting == null || setting.trim() === '' ? NaN : Number(setting);
  return Number.isFinite(n) && n > 0 ? n : 14;
}

export type Tone = 'neutral' | 'amber' | 'red';

export interface DealHealth {
  daysInStage: number;
  tone: Tone;
  stale: boolean;
  noNextStep: boolean;
  overdue: boolean;
}

/** Which deals have an open follow-up, and which of those have one past due. */
export interface FollowupMarks {
  open: Set<Id>;
  overdue: Set<Id>;
}

export function followupMarks(followups: Iterable<Followup>, now: Seconds): FollowupMarks {
  const open = new Set<Id>();
  const overdue = new Set<Id>();
  for (const f of followups) {
    if (f.doneAt || f.dealId == null) continue;
    open.add(f.dealId);
    if (f.dueAt < now) overdue.add(f.dealId);
  }
  return { open, overdue };
}

export interface HealthContext {
  now: Seconds;
  staleDays: number;
  stageSince: Map<Id, Seconds>;
  activity: Map<Id, Seconds>;
  marks: FollowupMarks;
}

/** Health of a deal in an open stage; null for deals in won or lost stages. */
export function dealHealth(deal: Deal, stage: Stage | undefined, ctx: HealthContext): DealHealth | null {
  if (!stage || stage.kind !== 'open') return null;
  const since = ctx.stageSince.get(deal.id) ?? deal.createdAt;
  const daysInStage = Math.max(0, Math.floor((ctx.now - since) / day));
  const red = stage.healthRedDays;
  const amber = stage.healthAmberDays;
  const tone: Tone = red != null && daysInStage >= red ? 'red' : amber != null && daysInStage >= amber ? 'amber' : 'neutral';
  const last = Math.max(ctx.activity.get(deal.id) ?? 0, deal.createdAt);
  return {
    daysInStage,
    tone,
    stale: ctx.now - last >= ctx.staleDays * day,
    noNextStep: !ctx.marks.open.has(deal.id),
    overdue: ctx.marks.overdue.has(deal.id),
  };
}

export type HealthFilter = 'red' | 'stale' | 'nostep';

/** The board's `health` query value: "red" and "stale" as given, anything else no next step. */
export function healthFilter(value: string | null): HealthFilter | null {
  if (value === null) return null;
  return value === 'red' || value === 'stale' ? value : 'nostep';
}

export function matchesHealth(h: DealHealth | null, filter: HealthFilter): boolean {
  if (!h) return false;
  if (filter === 'red') return h.tone === 'red';
  if (filter === 'stale') return h.stale;
  return h.noNextStep;
}

export interface Badge {
  text: string;
  tone: 'destructive' | 'muted' | 'warning';
  tooltip: string;
  filter: HealthFilter | null;
}

/** The first badge that holds, or none. */
export function dealBadge(h: DealHealth | null): Badge | null {
  if (!h) return null;
  if (h.overdue) return { text: 'Follow-up overdue', tone: 'destructive', tooltip: 'A follow-up on this deal is past due', filter: null };
  if (h.noNextStep) {
    return { text: 'No next step', tone: 'muted', tooltip: 'No open follow-up. Click to show deals with no next step', filter: 'nostep' };
  }
  if (h.tone === 'neutral') {
    return h.stale ? { text: 'Stale', tone: 'warning', tooltip: 'No activity for a while. Click to show stale deals', filter: 'stale' } : null;
  }
  return {
    text: `${h.daysInStage} days in stage`,
    tone: 'warning',
    tooltip: `${h.daysInStage} days in this stage. Click to show deals long in stage`,
    filter: 'red',
  };
}

export const healthChipText: Record<HealthFilter, string> = {
  red: 'long in stage',
  stale: 'stale deals',
  nostep: 'deals with no next step',
};
