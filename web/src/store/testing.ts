import { vi } from 'vitest';
import type { ContactSummary, Deal, Followup, Stage } from '../api/types';

// Fakes shared by the store and action tests: every `api` member is a mock answering null
// unless a test says otherwise.

export function fakeApi() {
  const fns = new Map<string, ReturnType<typeof vi.fn>>();
  return new Proxy({} as Record<string, ReturnType<typeof vi.fn>>, {
    get(_, name: string) {
      let f = fns.get(name);
      if (!f) fns.set(name, (f = vi.fn(async () => null)));
      return f;
    },
  });
}

export const contact = (id: number, name: string, over: Partial<ContactSummary> = {}): ContactSummary => ({
  id,
  name,
  email: null,
  companyId: null,
  tagIds: [],
  lastContactedAt: null,
  createdAt: 1,
  lifecycle: 'customer',
  score: 0,
  source: null,
  ...over,
});

export const deal = (id: number, stageId: number, position: number, over: Partial<Deal> = {}): Deal => ({
  id,
  contactId: null,
  companyId: null,
  stageId,
  title: `Deal ${id}`,
  valueCents: 0,
  currency: 'USD',
  position,
  expectedCloseAt: null,
  closedAt: null,
  notes: null,
  createdAt: 1,
  updatedAt: 1,
  probabilityOverride: null,
  lostReasonId: null,
  lostNote: null,
  custom: null,
  kind: 'one_time',
  billingInterval: null,
  renewalAt: null,
  endsAt: null,
  ...over,
});

export const stage = (id: number, kind: Stage['kind'], pipelineId = 1): Stage => ({
  id,
  pipelineId,
  name: `Stage ${id}`,
  position: id,
  kind,
  required: [],
  probability: 50,
});

export const followup = (id: number, over: Partial<Followup> = {}): Followup => ({
  id,
  contactId: null,
  dealId: null,
  dueAt: 100,
  note: null,
  doneAt: null,
  notifiedAt: null,
  createdAt: 1,
  kind: 'task',
  planRunId: null,
  planStepId: null,
  repeat: null,
  repeatUntil: null,
  seriesId: null,
  seriesIndex: null,
  ...over,
});

/** Resolves when every queued promise callback has run. */
export const settle = () => new Promise((r) => setTimeout(r, 0));
