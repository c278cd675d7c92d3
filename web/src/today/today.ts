import { endOfDay, formatDistance } from 'date-fns';
import type { Company, ContactSummary, Deal, Followup, Id, Pipeline, Seconds, Stage } from '../api/types';
import { formatMoney } from '../format/money';
import { dealHealth, followupMarks, staleDealDays, type HealthContext } from '../pipeline/health';

// What the Today view shows, worked out from the store: due follow-ups, deals needing attention
// and the open pipeline value. Pure functions over store values and a moment.

export const todayPipelineKey = 'quorvane.todayPipeline';

/** The stored Today filter: "all" or a pipeline id as text; unreadable storage counts as "all". */
export function readTodayPipeline(): string {
  try {
    return localStorage.getItem(todayPipelineKey) ?? 'all';
  } catch {
    return 'all';
  }
}

export function storeTodayPipeline(value: string): void {
  try {
    localStorage.setItem(todayPipelineKey, value);
  } catch {
    // Kept for this window only.
  }
}

/**
 * The pipeline the totals cover, or null for all. The selector shows only with two active
 * pipelines, so with fewer a stored choice (perhaps of a pipeline archived since) is ignored:
 * otherwise Today would lose its open deals with no control to get them back.
 */
export function todayScope(stored: string, active: Pipeline[]): Id | null {
  if (active.length < 2 || stored === 'all') return null;
  const n = Number(stored);
  return stored.trim() !== '' && Number.isInteger(n) && n > 0 ? n : null;
}

// Due follow-ups

export interface Due {
  overdue: Followup[];
  later: Followup[];
}

/** Open follow-ups due before the end of today: the overdue ones first, each group by due time. */
export function dueFollowups(followups: Iterable<Followup>, now: Date): Due {
  const t = now.getTime() / 1000;
  const end = endOfDay(now).getTime() / 1000;
  const overdue: Followup[] = [];
  const later: Followup[] = [];
  for (const f of followups) {
    if (f.doneAt != null || f.dueAt > end) continue;
    (f.dueAt < t ? overdue : later).push(f);
  }
  const byDue = (a: Followup, b: Followup) => a.dueAt - b.dueAt || a.id - b.id;
  overdue.sort(byDue);
  later.sort(byDue);
  return { overdue, later };
}

/** "1 overdue, 2 due later today", or "Nothing due". */
export function dueSubtitle(due: Due): string {
  const parts: string[] = [];
  if (due.overdue.length > 0) parts.push(`${due.overdue.length} overdue`);
  if (due.later.length > 0) parts.push(`${due.later.length} due later today`);
  return parts.length === 0 ? 'Nothing due' : parts.join(', ');
}

const titleFormat = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' });

/** Today's date with the weekday, the month name and the day, in the page's locale. */
export function todayTitle(now: Date): string {
  return titleFormat.format(now);
}

/** Today's local date as year-month-day, the suffix of the briefing thread's title. */
export function localDay(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}`;
}

export const briefingTitle = (now: Date) => `Briefing ${localDay(now)}`;

// Deals

export interface DealInputs {
  deals: Map<Id, Deal>;
  stages: Stage[];
  followups: Map<Id, Followup>;
  dealStageSince: Map<Id, Seconds>;
  dealActivity: Map<Id, Seconds>;
  staleSetting: string | undefined;
  /** The pipeline in scope, or null for all. */
  scope: Id | null;
}

export interface AttentionRow {
  deal: Deal;
  reason: string;
  /** Red and not stale: the reason shows in the warning colour. */
  warn: boolean;
}

export interface StageValue {
  stage: Stage;
  cents: number;
  count: number;
}

export interface DealsToday {
  openCount: number;
  /** Open value per currency, largest first. */
  totals: [string, number][];
  lead: string | null;
  /** Open stages in scope with value in the lead currency, by pipeline id, then stage position. */
  stageValues: StageValue[];
  /** Everything needing attention, in the shown order; the view shows the first ten. */
  attention: AttentionRow[];
}

export const attentionShown = 10;

export function dealsToday(input: DealInputs, now: Date): DealsToday {
  const t = Math.floor(now.getTime() / 1000);
  const stageById = new Map(input.stages.map((s) => [s.id, s]));
  // One pass over the follow-ups gives every deal's next-step mark.
  const ctx: HealthContext = {
    now: t,
    staleDays: staleDealDays(input.staleSetting),
    stageSince: input.dealStageSince,
    activity: input.dealActivity,
    marks: followupMarks(input.followups.values(), t),
  };
  const totals = new Map<string, number>();
  const perStage = new Map<Id, Map<string, { cents: number; count: number }>>();
  type Ranked = AttentionRow & { stale: boolean; last: number; days: number };
  const ranked: Ranked[] = [];
  let openCount = 0;
  for (const d of input.deals.values()) {
    const stage = stageById.get(d.stageId);
    if (!stage || stage.kind !== 'open') continue;
    if (input.scope !== null && stage.pipelineId !== input.scope) continue;
    openCount++;
    totals.set(d.currency, (totals.get(d.currency) ?? 0) + d.valueCents);
    let m = perStage.get(stage.id);
    if (!m) perStage.set(stage.id, (m = new Map()));
    const cell = m.get(d.currency) ?? { cents: 0, count: 0 };
    cell.cents += d.valueCents;
    cell.count++;
    m.set(d.currency, cell);

    const h = dealHealth(d, stage, ctx)!;
    const red = h.tone === 'red';
    if (!h.stale && !red && !h.noNextStep) continue;
    const last = Math.max(input.dealActivity.get(d.id) ?? 0, d.createdAt);
    let reason: string;
    if (h.stale) reason = `Quiet for ${formatDistance(new Date(last * 1000), now)}`;
    else if (red) reason = `${h.daysInStage} days in ${stage.name.trim() || 'this stage'}`;
    else reason = 'No next step planned';
    ranked.push({ deal: d, reason, warn: red && !h.stale, stale: h.stale, last, days: h.daysInStage });
  }
  ranked.sort((a, b) => {
    if (a.stale !== b.stale) return a.stale ? -1 : 1;
    if (a.stale) return a.last - b.last || a.deal.id - b.deal.id;
    return b.days - a.days || a.deal.id - b.deal.id;
  });

  const sortedTotals = [...totals].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
  const lead = sortedTotals[0]?.[0] ?? null;
  const stageValues: StageValue[] = [];
  if (lead !== null) {
    const ordered = input.stages.filter((s) => perStage.has(s.id)).sort((a, b) => a.pipelineId - b.pipelineId || a.position - b.position || a.id - b.id);
    for (const s of ordered) {
      const cell = perStage.get(s.id)!.get(lead);
      if (cell && cell.cents !== 0) stageValues.push({ stage: s, cents: cell.cents, count: cell.count });
    }
  }
  return {
    openCount,
    totals: sortedTotals,
    lead,
    stageValues,
    attention: ranked.map(({ deal, reason, warn }) => ({ deal, reason, warn })),
  };
}

let last: { input: DealInputs; minute: number; out: DealsToday } | null = null;

/**
 * `dealsToday` memoised on the identity of the store values it reads and the minute: the same
 * store state answers the same object, so an unrelated store change costs nothing.
 */
export function dealsTodayMemo(input: DealInputs, now: Date): DealsToday {
  const minute = Math.floor(now.getTime() / 60_000);
  const p = last?.input;
  if (
    !last ||
    last.minute !== minute ||
    p!.deals !== input.deals ||
    p!.stages !== input.stages ||
    p!.followups !== input.followups ||
    p!.dealStageSince !== input.dealStageSince ||
    p!.dealActivity !== input.dealActivity ||
    p!.staleSetting !== input.staleSetting ||
    p!.scope !== input.scope
  ) {
    last = { input, minute, out: dealsToday(input, now) };
  }
  return last.out;
}

/** Whole units: cents rounded to the nearest 100, then formatted. */
export function wholeMoney(cents: number, currency: string): string {
  return formatMoney(Math.round(cents / 100) * 100, currency);
}

export const dealWord = (n: number) => (n === 1 ? 'deal' : 'deals');

/** A stage segment's tooltip: "Proposal: €2,000 in 1 deal". */
export function segmentTip(v: StageValue, currency: string): string {
  return `${v.stage.name}: ${wholeMoney(v.cents, currency)} in ${v.count} ${dealWord(v.count)}`;
}

/** The swatch colour of the i-th of n listed stages: the last in the brand colour, the rest in five shades. */
export function stageShade(i: number, n: number): string {
  if (i === n - 1) return 'var(--brand)';
  const strength = [80, 62, 46, 32, 20][Math.min(i, 4)];
  return `color-mix(in oklab, var(--foreground) ${strength}%, transparent)`;
}

/** Whom a deal concerns: its contact, else its company. */
export function dealPerson(deal: Deal, contact: (id: Id) => ContactSummary | undefined, companies: Map<Id, Company>): { name: string; kind: 'person' | 'company' } | null {
  const c = deal.contactId != null ? contact(deal.contactId) : undefined;
  if (c) return { name: c.name, kind: 'person' };
  const co = deal.companyId != null ? companies.get(deal.companyId) : undefined;
  return co ? { name: co.name, kind: 'company' } : null;
}

// Getting started

export interface Steps {
  contact: boolean;
  deal: boolean;
  followup: boolean;
}

export const stepsLeft = (s: Steps) => Number(!s.contact) + Number(!s.deal) + Number(!s.followup);
