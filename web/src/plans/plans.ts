import type { Id, Pipeline, Plan, PlanStep, Stage } from '../api/types';

// Plans as the editor, the settings list and the sheets show them.

export const stepKinds: { value: string; label: string }[] = [
  { value: 'call', label: 'Call' },
  { value: 'email', label: 'Email' },
  { value: 'meeting', label: 'Meeting' },
  { value: 'task', label: 'Task' },
];

/** A plan being edited; new plans and steps have no id yet. */
export type DraftStep = Omit<PlanStep, 'id'> & { id: Id | null };
export type DraftPlan = Omit<Plan, 'id' | 'steps'> & { id: Id | null; steps: DraftStep[] };

export function newStep(): DraftStep {
  return { id: null, kind: 'task', title: '', delayDays: 2, delayFrom: 'previous', businessDays: true, templateId: null };
}

export function newPlan(): DraftPlan {
  return {
    id: null,
    name: '',
    description: null,
    mode: 'chained',
    stageIds: [],
    steps: [{ id: null, kind: 'email', title: '', delayDays: 0, delayFrom: 'start', businessDays: false, templateId: null }],
  };
}

/** The first step, or one counted from the start, is timed from the plan's start. */
const fromStart = (s: Pick<PlanStep, 'delayFrom'>, index: number) => index === 0 || s.delayFrom === 'start';

export function stepTiming(s: Pick<PlanStep, 'delayDays' | 'delayFrom' | 'businessDays'>, index: number): string {
  const n = s.delayDays;
  if (fromStart(s, index)) {
    if (n === 0) return 'Right away';
    return `Day ${n}${s.businessDays ? ' (business days)' : ''}`;
  }
  return `${n} ${s.businessDays ? 'business ' : ''}${n === 1 ? 'day' : 'days'} after the previous step`;
}

/** The short mark of a step in the list: "day n" from the start, "+n" after the previous step. */
export function stepMark(s: Pick<PlanStep, 'delayDays' | 'delayFrom'>, index: number): string {
  return fromStart(s, index) ? `day ${s.delayDays}` : `+${s.delayDays}`;
}

/** A typed day count: whole, 0 to 365; anything unreadable is 0. */
export function readDelay(text: string): number {
  const n = Math.round(Number(text));
  if (text.trim() === '' || !Number.isFinite(n)) return 0;
  return Math.min(365, Math.max(0, n));
}

export function planReady(p: DraftPlan): boolean {
  return p.name.trim() !== '' && p.steps.length > 0 && p.steps.every((s) => s.title.trim() !== '');
}

/** The open stages a plan can start in, named with their pipeline when there is more than one. */
export function startStages(pipelines: Pipeline[], stages: Stage[]): { id: Id; label: string }[] {
  const live = pipelines.filter((p) => !p.archivedAt).sort((a, b) => a.position - b.position);
  const many = live.length > 1;
  const out: { id: Id; label: string }[] = [];
  for (const p of live) {
    for (const s of stages.filter((x) => x.pipelineId === p.id && x.kind === 'open').sort((a, b) => a.position - b.position)) {
      out.push({ id: s.id, label: many ? `${p.name} ▸ ${s.name}` : s.name });
    }
  }
  return out;
}

/** Changing a step's kind keeps its template only when it stays an e-mail step. */
export function withKind(s: DraftStep, kind: string): DraftStep {
  return { ...s, kind, templateId: kind === 'email' ? s.templateId : null };
}

export function moveStep<T>(list: T[], index: number, by: -1 | 1): T[] {
  const j = index + by;
  if (j < 0 || j >= list.length) return list;
  const out = list.slice();
  [out[index], out[j]] = [out[j], out[index]];
  return out;
}
