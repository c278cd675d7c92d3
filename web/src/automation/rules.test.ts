import { describe, expect, it } from 'vitest';
import type { Pipeline, Stage } from '../api/types';
import {
  actionChoices,
  chooseRecord,
  chooseTrigger,
  editable,
  newRule,
  onlyIfText,
  previewText,
  readDaysText,
  ruleKind,
  ruleReady,
  ruleSummary,
  stageChoices,
  withRule,
  type Rule,
} from './rules';

const stages = [{ id: 7, name: 'Proposal' }];
const rule = (over: Partial<Rule>): Rule => ({ ...newRule(), name: 'R', ...over });
const followup = { type: 'create_followup', days: 2, note: '' };
const tag = { type: 'add_tag', tag: 'vip' };

describe('rule summary', () => {
  it.each<[string, Partial<Rule>, string]>([
    [
      'stage trigger with its stage',
      { trigger: 'deal_stage_entered', triggerConfig: { stage_id: 7 }, actions: [followup, tag] },
      'A deal enters Proposal → create a follow-up, then add a tag to the contact',
    ],
    ['stage id given as text', { trigger: 'deal_stage_entered', triggerConfig: { stage_id: '7' }, actions: [followup] }, 'A deal enters Proposal → create a follow-up'],
    ['unknown stage', { trigger: 'deal_stage_entered', triggerConfig: { stage_id: 99 }, actions: [followup] }, 'A deal enters a stage → create a follow-up'],
    [
      'no activity on contacts',
      { trigger: 'no_activity', triggerConfig: { entity: 'contact', days: 30 }, actions: [tag] },
      'No activity on a contact for 30 days → add a tag to the contact',
    ],
    [
      'overdue follow-up unconfigured',
      { trigger: 'followup_overdue', triggerConfig: null, actions: [followup] },
      'An overdue follow-up on a deal for 14 days → create a follow-up',
    ],
    [
      'entity matched exactly, negative days',
      { trigger: 'no_activity', triggerConfig: { entity: 'Contact', days: -5 }, actions: [followup] },
      'No activity on a deal for 0 days → create a follow-up',
    ],
    ['event trigger and an action the menu lacks', { trigger: 'deal_won', actions: [{ type: 'set_field', key: 'k', value: 1 }] }, 'A deal is won → set_field'],
    ['unknown trigger', { trigger: 'mystery', actions: [{ type: 'notify', text: 'x' }] }, 'mystery → show a notification'],
  ])('%s', (_, over, want) => {
    expect(ruleSummary(rule(over), stages)).toBe(want);
  });
});

describe('editing a rule', () => {
  it('starts switched off with one follow-up action', () => {
    expect(newRule()).toEqual({ id: null, name: '', enabled: false, trigger: 'deal_created', triggerConfig: null, conditions: [], actions: [followup], position: 0 });
  });

  it('resets configuration and filters on a trigger choice', () => {
    const staged = rule({ trigger: 'deal_stage_entered', triggerConfig: { stage_id: 7 }, conditions: [{ field: 'title', op: 'contains', value: 'x' }] });
    expect(chooseTrigger(staged, 'no_activity')).toMatchObject({ trigger: 'no_activity', triggerConfig: { entity: 'deal', days: 14 }, conditions: [] });
    expect(chooseTrigger(staged, 'deal_won')).toMatchObject({ triggerConfig: null, conditions: [] });
    // The quote trigger stores the status its select shows.
    expect(chooseTrigger(staged, 'quote_status').triggerConfig).toEqual({ status: 'accepted' });
  });

  it('keeps the days when the record kind changes, and drops the filters', () => {
    const r = rule({ trigger: 'no_activity', triggerConfig: { entity: 'deal', days: 30 }, conditions: [{ field: 'title', op: 'is_empty' }] });
    const next = chooseRecord(r, 'contact');
    expect(next.triggerConfig).toEqual({ entity: 'contact', days: 30 });
    expect(next.conditions).toEqual([]);
    expect(ruleKind(next)).toBe('contact');
  });

  it('offers moving a deal only to deal rules, and turns such an action into a follow-up for contacts', () => {
    expect(actionChoices('deal').map((a) => a.type)).toContain('move_stage');
    expect(actionChoices('contact').map((a) => a.type)).not.toContain('move_stage');
    const r = rule({ actions: [{ type: 'move_stage', stageId: 7 }, tag] });
    expect(chooseTrigger(r, 'contact_created').actions).toEqual([followup, tag]);
    expect(chooseTrigger(r, 'deal_won').actions).toEqual(r.actions);
  });

  it.each([
    ['5', 5],
    ['-3', 0],
    ['', 0],
    ['abc', 0],
    ['2.7', 2],
    [' 12 ', 12],
  ])('reads the days field %j as %d', (text, want) => {
    expect(readDaysText(text)).toBe(want);
  });

  it.each<[string, Partial<Rule>, boolean]>([
    ['named with an action', {}, true],
    ['blank name', { name: '  ' }, false],
    ['no action', { actions: [] }, false],
    ['stage trigger without a stage', { trigger: 'deal_stage_entered', triggerConfig: null }, false],
    ['stage trigger with a stage', { trigger: 'deal_stage_entered', triggerConfig: { stage_id: 7 } }, true],
  ])('Save rule is ready: %s', (_, over, want) => {
    expect(ruleReady(rule(over))).toBe(want);
  });

  it('reads unknown action types as an empty note', () => {
    const r = editable(rule({ actions: [{ type: 'set_field', key: 'k', value: 1 }, tag] }));
    expect(r.actions).toEqual([{ type: 'log_note', text: '' }, tag]);
  });
});

describe('texts', () => {
  it.each<[string, number, string]>([
    ['deal', 0, 'Every deal, unless you add a filter'],
    ['contact', 1, 'Contacts matching 1 filter'],
    ['deal', 3, 'Deals matching 3 filters'],
  ])('only-if for %s with %d filters', (kind, n, want) => {
    expect(onlyIfText(kind as 'deal', n)).toBe(want);
  });

  it.each<[number, string, unknown, string]>([
    [0, 'no_activity', null, 'No records match right now'],
    [3, 'no_activity', { entity: 'deal', days: 14 }, '3 deals would be handled now. Nothing was changed.'],
    [1, 'followup_overdue', { entity: 'contact' }, '1 contact would be handled now. Nothing was changed.'],
    [12345, 'deal_won', null, '12,345 deals match. Nothing was changed.'],
    [2, 'contact_tagged', null, '2 contacts match. Nothing was changed.'],
  ])('preview of %d for %s', (total, trigger, triggerConfig, want) => {
    expect(previewText({ total, records: [] }, { trigger, triggerConfig: triggerConfig as Rule['triggerConfig'] })).toBe(want);
  });
});

describe('lists', () => {
  it('names stages with their pipeline only when there are several', () => {
    const p = (id: number, name: string, position: number): Pipeline => ({ id, name, position, isDefault: false, archivedAt: null });
    const s = (id: number, pipelineId: number, name: string, position: number) => ({ id, pipelineId, name, position, kind: 'open' }) as Stage;
    const all = [s(3, 2, 'Won', 1), s(1, 1, 'Lead', 0), s(2, 2, 'Proposal', 0)];
    expect(stageChoices([p(1, 'Sales', 0), p(2, 'Renewals', 1)], all).map((c) => c.label)).toEqual(['Sales ▸ Lead', 'Renewals ▸ Proposal', 'Renewals ▸ Won']);
    expect(stageChoices([p(1, 'Sales', 0)], [s(1, 1, 'Lead', 0)]).map((c) => c.label)).toEqual(['Lead']);
  });

  it('puts an answered rule in place or adds it', () => {
    const a = rule({ id: 1, name: 'a' });
    const b = rule({ id: 2, name: 'b' });
    expect(withRule([a, b], { ...a, enabled: true }).map((r) => [r.id, r.enabled])).toEqual([
      [1, true],
      [2, false],
    ]);
    expect(withRule([a], b).map((r) => r.id)).toEqual([1, 2]);
  });
});
