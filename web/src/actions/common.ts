import { api } from '../api/client';
import { ApiError, showError, toApiError } from '../api/errors';
import type { Deal, Id } from '../api/types';
import { appStore } from '../store/appStore';
import { reloadFollowupsAndPlanRuns } from '../store/reloads';

// What the record actions share: the store's state, a plain call, positions, the stage prompt.

export type Rec = Record<string, unknown>;
export const st = () => appStore.getState();

/** Calls a command with no optimistic change; a failure is shown and gives undefined. */
export async function plain<T>(run: () => Promise<T>): Promise<T | undefined> {
  try {
    return await run();
  } catch (e) {
    showError(e);
    return undefined;
  }
}

// Small functions shared by the actions.

export function dealIdsInStage(stageId: Id): Id[] {
  return [...st().deals.values()]
    .filter((d) => d.stageId === stageId)
    .sort((a, b) => a.position - b.position || a.id - b.id)
    .map((d) => d.id);
}

export function positionBetween(before: number | null | undefined, after: number | null | undefined): number {
  const hasB = before !== null && before !== undefined;
  const hasA = after !== null && after !== undefined;
  if (hasB && hasA) return (before + after) / 2;
  if (hasA) return after - 1;
  if (hasB) return before + 1;
  return 1;
}

export function planMayAct(dealId: Id, stageId: Id): boolean {
  const s = st();
  const stage = s.stages.find((x) => x.id === stageId);
  if (stage?.kind === 'open') return s.plans.some((p) => (p.stageIds ?? []).includes(stageId));
  return s.planRuns.some((r) => r.dealId === dealId && r.status === 'running');
}

export async function refreshRetainers(...deals: (Deal | undefined)[]): Promise<void> {
  if (!deals.some((d) => d?.kind === 'recurring')) return;
  try {
    const r = await api.retainers();
    appStore.setState({
      retainerContactIds: new Set(r.contactIds ?? []),
      retainerCompanyIds: new Set(r.companyIds ?? []),
    });
  } catch {
    // The retainer marks stay as they were.
  }
}

export function openStagePrompt(error: ApiError, resume: (details: Rec) => unknown, dealId?: Id): void {
  appStore.setState({
    requiredPrompt: {
      kind: error.code === 'lost_reason_required' ? 'lost' : 'fields',
      stageId: error.stageId,
      fields: error.fields ?? [],
      ...(dealId !== undefined ? { dealId } : {}),
      resume: (details) => {
        appStore.setState({ requiredPrompt: null });
        return resume(details);
      },
    },
  });
}

/** The stage refusal in a failure, if it is one: it reopens the action through the prompt. */
export function stageRefusal(e: unknown): ApiError | null {
  const err = toApiError(e);
  return err.code === 'required_fields' || err.code === 'lost_reason_required' ? err : null;
}

export function openCompose(contactId: Id | null, dealId: Id | null, templateId: Id | null = null): void {
  appStore.setState({ compose: { contactId, dealId, templateId } });
}

export const maybeReload = (dealId: Id, stageId: Id) => {
  if (planMayAct(dealId, stageId) || st().rulesEnabled) void reloadFollowupsAndPlanRuns();
};
