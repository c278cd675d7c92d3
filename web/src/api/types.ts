// Record shapes as the backend encodes them. Times are Unix seconds; money is integer cents.

export type Id = number;
export type Seconds = number;

export interface Pipeline {
  id: Id;
  name: string;
  position: number;
  isDefault: boolean;
  archivedAt: Seconds | null;
}

export type StageKind = 'open' | 'won' | 'lost';

export interface Stage {
  id: Id;
  pipelineId: Id;
  name: string;
  position: number;
  kind: StageKind;
  required: string[] | null;
  probability: number;
  healthAmberDays?: number | null;
  healthRedDays?: number | null;
}

export interface Tag {
  id: Id;
  name: string;
  color: string | null;
}

export interface Company {
  id: Id;
  name: string;
  website?: string | null;
  notes?: string | null;
  createdAt?: Seconds;
  updatedAt?: Seconds;
  custom?: Record<string, unknown> | null;
}

/** A contact as the store keeps it (the snapshot's contact row). */
export interface ContactSummary {
  id: Id;
  name: string;
  email: string | null;
  companyId: Id | null;
  tagIds: Id[];
  lastContactedAt: Seconds | null;
  createdAt: Seconds;
  lifecycle: string;
  score: number;
  source: string | null;
}

export interface Contact extends ContactSummary {
  phone: string | null;
  title: string | null;
  notes: string | null;
  updatedAt: Seconds;
  archivedReason: string | null;
  custom: Record<string, unknown> | null;
}

export interface Deal {
  id: Id;
  contactId: Id | null;
  companyId: Id | null;
  stageId: Id;
  title: string;
  valueCents: number;
  currency: string;
  position: number;
  expectedCloseAt: Seconds | null;
  closedAt: Seconds | null;
  notes: string | null;
  createdAt: Seconds;
  updatedAt: Seconds;
  probabilityOverride: number | null;
  lostReasonId: Id | null;
  lostNote: string | null;
  custom: Record<string, unknown> | null;
  kind: 'one_time' | 'recurring';
  billingInterval: string | null;
  renewalAt: Seconds | null;
  endsAt: Seconds | null;
}

/** How a follow-up repeats; weekdays and `weekday` count from 0 = Sunday. */
export interface Repeat {
  freq: 'daily' | 'weekly' | 'monthly' | 'yearly' | 'after_done';
  interval: number;
  weekdays: number[];
  monthly: { by: 'day'; day: number } | { by: 'nth'; n: number; weekday: number } | null;
  count: number | null;
}

export interface Followup {
  id: Id;
  contactId: Id | null;
  dealId: Id | null;
  dueAt: Seconds;
  note: string | null;
  doneAt: Seconds | null;
  notifiedAt: Seconds | null;
  createdAt: Seconds;
  kind: string;
  planRunId: Id | null;
  planStepId: Id | null;
  repeat: Repeat | null;
  repeatUntil: Seconds | null;
  seriesId: Id | null;
  seriesIndex: number | null;
}

export interface Activity {
  id: Id;
  contactId: Id | null;
  dealId: Id | null;
  kind: string;
  body: string | null;
  createdAt: Seconds;
  direction: string | null;
  pinnedAt: Seconds | null;
}

export interface SavedView {
  id: Id;
  entity: string;
  name: string;
  filters?: unknown[] | null;
  sort?: { field: string; desc: boolean }[] | null;
  columns?: string[] | null;
  groupBy?: string | null;
  layout?: string;
  pinned?: boolean;
  position?: number;
  [key: string]: unknown;
}

/** Records the store keeps as sent, without reading their members here. */
export type LooseRecord = { id: Id; [key: string]: unknown };

export interface Bootstrap {
  pipelines: Pipeline[] | null;
  stages: Stage[] | null;
  lostReasons?: LooseRecord[] | null;
  fieldDefs?: LooseRecord[] | null;
  views?: SavedView[] | null;
  plans?: Plan[] | null;
  planRuns?: PlanRun[] | null;
  templates?: LooseRecord[] | null;
  snippets?: LooseRecord[] | null;
  products?: LooseRecord[] | null;
  retainerContactIds?: Id[] | null;
  retainerCompanyIds?: Id[] | null;
  tags: Tag[] | null;
  companies: Company[] | null;
  contacts: ContactSummary[] | null;
  deals: Deal[] | null;
  followups: Followup[] | null;
  settings: Record<string, string> | null;
  dealActivity: [Id, Seconds][] | null;
  dealStageSince?: [Id, Seconds][] | null;
}

export interface MoveResult {
  deal: Deal;
  rebalanced: [Id, number][] | null;
}

export interface ContactSearch {
  query?: string;
  tagId?: Id | null;
  companyId?: Id | null;
  noFollowup?: boolean;
  notContactedDays?: number | null;
  limit?: number;
  offset?: number;
}

export interface PlanStep {
  id: Id;
  kind: string;
  title: string;
  delayDays: number;
  delayFrom: string;
  businessDays: boolean;
  templateId: Id | null;
}

export interface Plan {
  id: Id;
  name: string;
  description: string | null;
  mode: string;
  steps: PlanStep[];
  stageIds: Id[];
}

export interface PlanRun {
  id: Id;
  planId: Id;
  dealId?: Id | null;
  contactId?: Id | null;
  status: string;
  [key: string]: unknown;
}
