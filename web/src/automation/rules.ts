import type { Id, Pipeline, Stage, RuleAction, Rule, RuleRun, RulePreview } from '../api/types';
export type { RuleAction, Rule, RuleRun, RulePreview };

// Automation rules as the Rules section edits them: plain data and pure readings.

export type RecordKind = 'deal' | 'contact';

export const triggers: { value: string; label: string }[] = [
  { value: 'deal_created', label: 'A deal is created' },
  { value: 'deal_stage_entered', label: 'A deal enters a stage' },
  { value: 'deal_won', label: 'A deal is won' },
  { value: 'deal_lost', label: 'A deal is lost' },
  { value: 'contact_created', label: 'A contact is created' },
  { value: 'contact_tagged', label: 'A contact gets a tag' },
  { value: 'quote_status', label: 'A quote changes status' },
  { value: 'followup_overdue', label: 'A follow-up is overdue' },
  { value: 'no_activity', label: 'Nothing has happened for a while' },
];

export const quoteStatuses = ['sent', 'accepted', 'declined', 'expired'];
export const lifecycles = ['lead', 'qualified', 'customer', 'archived'];

export const actionTypes: { type: string; label: string; defaults: () => RuleAction; dealOnly?: boolean }[] = [
  { type: 'create_followup', label: 'Create a follow-up', defaults: () => ({ type: 'create_followup', days: 2, note: '' }) },
  { type: 'add_tag', label: 'Add a tag to the contact', defaults: () => ({ type: 'add_tag', tag: '' }) },
  { type: 'remove_tag', label: 'Remove a tag from the contact', defaults: () => ({ type: 'remove_tag', tag: '' }) },
  { type: 'set_lifecycle', label: "Set the contact's lifecycle", defaults: () => ({ type: 'set_lifecycle', value: 'customer' }) },
  { type: 'start_plan', label: 'Start an activity plan', defaults: () => ({ type: 'start_plan', planId: 0 }) },
  { type: 'move_stage', label: 'Move the deal to a stage', defaults: () => ({ type: 'move_stage', stageId: 0 }), dealOnly: true },
  { type: 'log_note', label: 'Log a note', defaults: () => ({ type: 'log_note', text: '' }) },
  { type: 'notify', label: 'Show a notification', defaults: () => ({ type: 'notify', text: '' }) },
];

const triggerLabels = new Map(triggers.map((t) => [t.value, t.label]));
const actionByType = new Map(actionTypes.map((a) => [a.type, a]));

export const isTimeTrigger = (trigger: string) => trigger === 'followup_overdue' || trigger === 'no_activity';

/** The action's type defaults, or an empty note for a type the editor does not know. */
export const actionDefaults = (type: string): RuleAction => (actionByType.get(type) ?? actionByType.get('log_note')!).defaults();

/** The actions a rule of this record kind may choose. */
export const actionChoices = (kind: RecordKind) => actionTypes.filter((a) => kind === 'deal' || !a.dealOnly);

export function newRule(): Rule {
  return { id: null, name: '', enabled: false, trigger: 'deal_created', triggerConfig: null, conditions: [], actions: [actionDefaults('create_followup')], position: 0 };
}

const cfg = (r: Pick<Rule, 'triggerConfig'>): Record<string, unknown> =>
  r.triggerConfig && typeof r.triggerConfig === 'object' && !Array.isArray(r.triggerConfig) ? r.triggerConfig : {};

export function ruleKind(r: Pick<Rule, 'trigger' | 'triggerConfig'>): RecordKind {
  if (r.trigger.startsWith('contact')) return 'contact';
  return isTimeTrigger(r.trigger) && cfg(r).entity === 'contact' ? 'contact' : 'deal';
}

/** A whole number from the configuration (a number, or a text holding one), else null. */
export function configInt(r: Pick<Rule, 'triggerConfig'>, key: string): number | null {
  const v = cfg(r)[key];
  const n = typeof v === 'number' ? v : typeof v === 'string' && /^-?\d+$/.test(v.trim()) ? Number(v) : NaN;
  return Number.isSafeInteger(n) ? n : null;
}

/** The waiting period of a time trigger: 14 when absent or unreadable, never below 0. */
export function configDays(r: Pick<Rule, 'triggerConfig'>): number {
  const v = cfg(r).days;
  return typeof v === 'number' && Number.isInteger(v) ? Math.max(0, v) : 14;
}

/** A days field's reading: the whole number typed, 0 when empty or not a number, never below 0. */
export function readDaysText(text: string): number {
  const n = Number(text.trim());
  return text.trim() === '' || !Number.isFinite(n) ? 0 : Math.max(0, Math.floor(n));
}

export function ruleSummary(r: Rule, stages: Pick<Stage, 'id' | 'name'>[]): string {
  let when: string;
  if (r.trigger === 'deal_stage_entered') {
    const id = configInt(r, 'stage_id');
    when = 'A deal enters ' + (stages.find((s) => s.id === id)?.name ?? 'a stage');
  } else if (isTimeTrigger(r.trigger)) {
    when = `${r.trigger === 'no_activity' ? 'No activity on a' : 'An overdue follow-up on a'} ${ruleKind(r)} for ${configDays(r)} days`;
  } else {
    when = triggerLabels.get(r.trigger) ?? r.trigger;
  }
  const then = r.actions.map((a) => (actionByType.get(a.type)?.label ?? a.type).toLowerCase()).join(', then ');
  return `${when} → ${then}`;
}

/** A trigger choice: a time trigger starts at a deal and 14 days, the quote trigger at "accepted"; filters go. */
export function chooseTrigger(r: Rule, trigger: string): Rule {
  const triggerConfig = isTimeTrigger(trigger) ? { entity: 'deal', days: 14 } : trigger === 'quote_status' ? { status: 'accepted' } : null;
  return { ...r, trigger, triggerConfig, conditions: [], actions: withKindActions(r.actions, ruleKind({ trigger, triggerConfig })) };
}

/** A time trigger's record kind: the days stay, the filters go. */
export function chooseRecord(r: Rule, entity: RecordKind): Rule {
  const triggerConfig = { ...cfg(r), entity };
  return { ...r, triggerConfig, conditions: [], actions: withKindActions(r.actions, entity) };
}

// A contact rule cannot move a deal: such an action becomes the default follow-up.
function withKindActions(actions: RuleAction[], kind: RecordKind): RuleAction[] {
  if (kind === 'deal' || !actions.some((a) => a.type === 'move_stage')) return actions;
  return actions.map((a) => (a.type === 'move_stage' ? actionDefaults('create_followup') : a));
}

/** A stored rule as the editor holds it: unknown action types read as an empty note. */
export function editable(r: Rule): Rule {
  return {
    ...r,
    conditions: Array.isArray(r.conditions) ? r.conditions : [],
    actions: (Array.isArray(r.actions) ? r.actions : []).map((a) => (actionByType.has(a.type) ? a : actionDefaults('log_note'))),
  };
}

export function ruleReady(r: Rule): boolean {
  return r.name.trim() !== '' && r.actions.length > 0 && (r.trigger !== 'deal_stage_entered' || configInt(r, 'stage_id') !== null);
}

export function onlyIfText(kind: RecordKind, count: number): string {
  if (count === 0) return `Every ${kind}, unless you add a filter`;
  return `${kind[0].toUpperCase()}${kind.slice(1)}s matching ${count} filter${count === 1 ? '' : 's'}`;
}

const grouping = new Intl.NumberFormat('en-US');

export function previewText(p: RulePreview, r: Pick<Rule, 'trigger' | 'triggerConfig'>): string {
  if (p.total === 0) return 'No records match right now';
  const kind = ruleKind(r);
  return `${grouping.format(p.total)} ${kind}${p.total === 1 ? '' : 's'} ${isTimeTrigger(r.trigger) ? 'would be handled now' : 'match'}. Nothing was changed.`;
}

export const capitalised = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);

/** Every stage for the stage selects, named with its pipeline when there are several. */
export function stageChoices(pipelines: Pipeline[], stages: Stage[]): { id: Id; label: string }[] {
  const order = new Map([...pipelines].sort((a, b) => a.position - b.position).map((p, i) => [p.id, i]));
  const names = new Map(pipelines.map((p) => [p.id, p.name]));
  const many = pipelines.filter((p) => !p.archivedAt).length > 1;
  return [...stages]
    .sort((a, b) => (order.get(a.pipelineId) ?? 1e9) - (order.get(b.pipelineId) ?? 1e9) || a.position - b.position)
    .map((s) => ({ id: s.id, label: many && names.has(s.pipelineId) ? `${names.get(s.pipelineId)} ▸ ${s.name}` : s.name }));
}

/** The list with the answered rule in place of the one of its id, or added at the end. */
export function withRule(list: Rule[], r: Rule): Rule[] {
  return list.some((x) => x.id === r.id) ? list.map((x) => (x.id === r.id ? r : x)) : [...list, r];
}
