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

export interface CatalogField {
  key: string;
  label: string;
  kind: string;
  options?: [string, string][] | null;
  calculated?: boolean;
  custom?: boolean;
  group?: string;
}

export interface Condition {
  field: string;
  op: string;
  value?: unknown;
}

export type FilterItem = Condition | { or: Condition[] };

export type RuleConfig = Record<string, unknown> | null;

export interface RuleAction {
  type: string;
  [member: string]: unknown;
}

export interface Rule {
  id: Id | null;
  name: string;
  enabled: boolean;
  trigger: string;
  triggerConfig: RuleConfig;
  conditions: FilterItem[];
  actions: RuleAction[];
  position: number;
}

export interface RuleRun {
  id: Id;
  entity: string;
  recordId: Id;
  label: string;
  status: string;
  detail: string | null;
  at: number;
}

export interface RulePreview {
  total: number;
  records: [Id, string][];
}

export interface QuoteLine {
  id?: Id | null;
  productId?: Id | null;
  description: string;
  quantityMilli: number;
  unitPriceCents: number;
  discountBp: number;
  taxBp: number;
  totalCents?: number;
}

export interface Quote {
  id: Id;
  dealId: Id;
  number: string;
  status: string;
  issueDate: number;
  validUntil: number | null;
  currency: string;
  notes: string | null;
  terms: string | null;
  pdfPath: string | null;
  style: string;
  createdAt: number;
  updatedAt: number;
  lines: QuoteLine[] | null;
  totals: {
    subtotalCents: number;
    discountCents: number;
    netCents: number;
    taxCents: number;
    totalCents: number;
    taxes: { taxBp: number; baseCents: number; taxCents: number }[] | null;
  };
}

export interface EmailAnswer {
  how: string;
  path: string;
  to: string | null;
  subject: string;
  body: string;
  error?: string | null;
}

export interface Attachment {
  id: number;
  entity: string;
  recordId: number;
  name: string;
  hash: string;
  sizeBytes: number;
  mime: string | null;
  addedAt: number;
  deletedAt: number | null;
}

export interface ProviderStatus {
  provider: string;
  connected: boolean;
  hint: string | null;
  model: string;
}

export interface AiStatus {
  enabled: boolean;
  defaultProvider: string;
  providers: ProviderStatus[];
  mode: string;
  firstUseAccepted: boolean;
  monthMicros: number;
  capMicros: number;
  warnPercent: number;
  running: Id[];
}

export interface Thread {
  id: Id;
  title: string | null;
  provider: string;
  model: string;
  mode: string;
  contextEntity: string | null;
  contextId: Id | null;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface ThreadRow extends Thread {
  snippet: string | null;
}

export interface ThreadPatch {
  title?: string | null;
  pinned?: boolean | null;
  mode?: string | null;
  provider?: string | null;
  model?: string | null;
}

export interface ToolCallRecord {
  id: string;
  name: string;
  args: unknown;
}

export interface ToolResultRecord {
  call_id: string;
  content: string;
  is_error: boolean;
}

/** One stored message: its own members and the message's members side by side. */
export interface StoredMsg {
  id: Id;
  role: string;
  text?: string;
  calls?: ToolCallRecord[] | null;
  results?: ToolResultRecord[] | null;
  inputTokens?: number | null;
  outputTokens?: number | null;
  costMicros?: number | null;
  createdAt?: number;
}

export interface TouchedRef {
  entity: string;
  id: Id;
}

export interface ActionResult {
  summary?: string;
  preview?: unknown;
  alwaysAsk?: boolean;
  message?: string;
  error?: string;
  undo?: unknown;
  touched?: TouchedRef[] | null;
}

export interface AiAction {
  id: Id;
  threadId: Id;
  threadTitle?: string | null;
  messageId: Id | null;
  tool: string;
  args: unknown;
  status: string;
  result: ActionResult | null;
  createdAt?: number;
  decidedAt?: number | null;
  executedAt?: number | null;
}

export interface ThreadDetail {
  thread: Thread;
  messages: StoredMsg[];
  actions: AiAction[];
}

export interface ModelInfo {
  id: string;
  badge: string | null;
}

export interface Tile {
  id?: number;
  report: string;
  config: Record<string, unknown>;
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Dashboard {
  id: number;
  name: string;
  position: number;
  tiles: Tile[];
}

/** The column mapping of an import: a column index (or null) per built-in field, and custom field keys. */
export interface ImportMapping {
  name: number | null;
  firstName: number | null;
  lastName: number | null;
  email: number | null;
  phone: number | null;
  title: number | null;
  company: number | null;
  tags: number | null;
  notes: number | null;
  custom: Record<string, number>;
}

export interface ImportPreview {
  headers: string[];
  rows: string[][];
  total: number;
  mapping: ImportMapping;
  preset: string | null;
}

export interface ImportResult {
  created: number;
  updated: number;
  skipped: number;
  customSkipped: number;
}

export interface FieldPreview {
  total: number;
  converted: number;
  archived: number;
  samples: string[];
}

export interface ExpressionCheck {
  type?: string | null;
  error?: { message: string; start: number; end: number } | null;
}

export interface ImportDuplicates {
  existingEmail: number;
  existingPhone: number;
  inFile: number;
  samples?: { row: number; reason: string; existing?: string | null }[] | null;
}

export interface ReportRow {
  key: string;
  label: string;
  values: Record<string, number>;
  dealIds: number[];
}

export interface ReportAnswer {
  report: string;
  rows: ReportRow[];
  currencies: string[];
}

export interface DuplicatePair {
  aId: Id;
  bId: Id;
  aName: string;
  bName: string;
  reason: string;
  certain: boolean;
}

export interface Backup {
  name: string;
  createdAt: Seconds;
  size: number;
}

export interface DataPaths {
  database?: string;
  [key: string]: unknown;
}

/** A template or free text with the record's values filled in. */
export interface Rendered {
  subject: string | null;
  body: string;
  unknown?: string[] | null;
  empty?: string[] | null;
}

export interface AiUsage {
  todayMicros: number;
  monthMicros: number;
  monthInputTokens: number;
  monthOutputTokens: number;
  capMicros: number;
  warnPercent: number;
}

export interface UpdateFound {
  version?: string;
  notes?: string;
}
