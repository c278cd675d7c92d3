import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

// Automation rules in Settings: the list, switches, editor, preview and run log, on data made
// through commands.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Rule = {
  id: number;
  name: string;
  enabled: boolean;
  trigger: string;
  triggerConfig: Record<string, unknown> | null;
  conditions: unknown[];
  actions: Record<string, unknown>[];
};
type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Run = { status: string; label: string; detail: string | null };

const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const saveRule = (rule: Partial<Rule>) =>
  invoke('rule_save', {
    rule: {
      id: null,
      enabled: false,
      trigger: 'deal_created',
      triggerConfig: null,
      conditions: [],
      actions: [{ type: 'create_followup', days: 2, note: '' }],
      position: 0,
      ...rule,
    },
  }) as Promise<Rule>;
const rules = async () => (await invoke('rule_list')) as Rule[];
const byName = async (name: string) => (await rules()).find((r) => r.name === name);
const runs = async (ruleId: number) => (await invoke('rule_runs', { ruleId })) as Run[];

async function settings(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#rules'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  await page.locator('#rules').getByRole('button', { name: 'New rule' }).waitFor();
  return page;
}

// The first pipeline's Proposal stage, chosen by id: with other active pipelines on the shared
// backend, the menu names stages "Pipeline ▸ Stage".
const proposalId = async () => String(((await invoke('stages_list')) as Stage[]).find((x) => x.name === 'Proposal')!.id);
const row = (page: Page, name: string) => page.locator('#rules li').filter({ has: page.getByText(name, { exact: true }) });

describe('the rules list', () => {
  it('summarises each rule', async () => {
    const proposal = ((await invoke('stages_list')) as Stage[]).find((x) => x.name === 'Proposal')!;
    const t = uniq();
    const made = await Promise.all([
      saveRule({
        name: `Proposal ${t}`,
        trigger: 'deal_stage_entered',
        triggerConfig: { stage_id: proposal.id },
        actions: [
          { type: 'create_followup', days: 3, note: 'Chase' },
          { type: 'add_tag', tag: 'proposal' },
        ],
      }),
      saveRule({ name: `Quiet ${t}`, trigger: 'no_activity', triggerConfig: { entity: 'contact', days: 30 }, actions: [{ type: 'log_note', text: 'Quiet' }] }),
      saveRule({ name: `Overdue ${t}`, trigger: 'followup_overdue', triggerConfig: null, actions: [{ type: 'notify', text: 'Late' }] }),
    ]);
    const page = await settings();
    try {
      const summary = (name: string) => row(page, name).locator('[data-rule-summary]').innerText();
      expect(await summary(`Proposal ${t}`)).toBe('A deal enters Proposal → create a follow-up, then add a tag to the contact');
      expect(await summary(`Quiet ${t}`)).toBe('No activity on a contact for 30 days → log a note');
      expect(await summary(`Overdue ${t}`)).toBe('An overdue follow-up on a deal for 14 days → show a notification');
    } finally {
      await page.close();
      for (const r of made) await invoke('rule_delete', { id: r.id });
    }
  });

  it('switches a rule on, and puts a refused switch back with the error', async () => {
    const name = `Switch ${uniq()}`;
    const r = await saveRule({ name });
    const page = await settings();
    try {
      await page.getByRole('switch', { name: `Turn on ${name}` }).click();
      await page.getByRole('switch', { name: `Turn off ${name}` }).waitFor();
      await expect.poll(async () => (await byName(name))?.enabled).toBe(true);

      // Gone behind the page's back: the backend refuses and the switch goes back on.
      await invoke('rule_delete', { id: r.id });
      await page.getByRole('switch', { name: `Turn off ${name}` }).click();
      await page.locator('[data-sonner-toast]').filter({ hasText: 'This rule no longer exists' }).first().waitFor();
      expect(await page.getByRole('switch', { name: `Turn off ${name}` }).getAttribute('aria-checked')).toBe('true');
    } finally {
      await page.close();
    }
  });

  it('deletes a rule after the confirmation, and reads an empty run log', async () => {
    const name = 'Stale deal: 14 days with no activity';
    const starter = (await byName(name))!;
    const page = await settings();
    try {
      await page.getByRole('button', { name: `Run log for ${name}` }).click();
      const log = page.getByRole('dialog', { name: `Run log: ${name}` });
      await log.getByText("It hasn't run yet.").waitFor();
      await page.keyboard.press('Escape');
      await log.waitFor({ state: 'detached' });

      await page.getByRole('button', { name: `Delete ${name}` }).click();
      const confirm = page.getByRole('alertdialog', { name: `Delete the rule “${name}”?` });
      await confirm.getByText("Its run log goes too. This can't be undone.").waitFor();
      await confirm.getByRole('button', { name: 'Delete' }).click();
      await row(page, name).waitFor({ state: 'detached' });
      expect(await byName(name)).toBeUndefined();
    } finally {
      await page.close();
      if (!(await byName(name))) await saveRule({ ...starter, id: null as unknown as number });
    }
  });
});

describe('the rule editor', () => {
  it('stores a new rule switched off, and a stage trigger needs its stage', async () => {
    const name = `Fresh ${uniq()}`;
    const page = await settings();
    try {
      await page.locator('#rules').getByRole('button', { name: 'New rule' }).click();
      const dialog = page.getByRole('dialog', { name: 'New rule' });
      const save = dialog.getByRole('button', { name: 'Save rule' });
      expect(await save.isDisabled()).toBe(true);
      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      expect(await save.isEnabled()).toBe(true);
      await dialog.getByRole('combobox', { name: 'Trigger' }).selectOption({ label: 'A deal enters a stage' });
      expect(await save.isDisabled()).toBe(true);
      await dialog
        .getByRole('combobox', { name: 'Stage' })
        .first()
        .selectOption({ value: await proposalId() });
      expect(await save.isEnabled()).toBe(true);
      await save.click();
      await dialog.waitFor({ state: 'detached' });
      const made = (await byName(name))!;
      expect(made.enabled).toBe(false);
      expect(made.trigger).toBe('deal_stage_entered');
      await row(page, name).getByText('A deal enters Proposal → create a follow-up').waitFor();
      await page.getByRole('switch', { name: `Turn on ${name}` }).waitFor();
      await invoke('rule_delete', { id: made.id });
    } finally {
      await page.close();
    }
  });

  it('resets the trigger configuration and filters, offers contacts no stage move, and stores -3 days as 0', async () => {
    const name = `Switched ${uniq()}`;
    const page = await settings();
    try {
      await page.locator('#rules').getByRole('button', { name: 'New rule' }).click();
      const dialog = page.getByRole('dialog', { name: 'New rule' });
      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      await dialog.getByRole('combobox', { name: 'Trigger' }).selectOption({ label: 'A deal enters a stage' });
      await dialog
        .getByRole('combobox', { name: 'Stage' })
        .first()
        .selectOption({ value: await proposalId() });

      // A filter made in the views' builder, then dropped by the trigger change.
      await dialog.getByRole('button', { name: 'Filter', exact: true }).click();
      const filters = page.getByRole('dialog', { name: 'Filters' });
      await filters.getByRole('button', { name: 'Add filter' }).click();
      expect(await filters.getByRole('combobox', { name: 'Sort by' }).count()).toBe(0);
      await page.keyboard.press('Escape');
      await filters.waitFor({ state: 'detached' });
      await dialog.getByText('Deals matching 1 filter').waitFor();

      await dialog.getByRole('combobox', { name: 'Trigger' }).selectOption({ label: 'Nothing has happened for a while' });
      await dialog.getByText('Every deal, unless you add a filter').waitFor();
      expect(await dialog.getByRole('combobox', { name: 'Record' }).inputValue()).toBe('deal');
      expect(await dialog.getByRole('spinbutton', { name: 'Days' }).first().inputValue()).toBe('14');
      expect(await dialog.getByRole('combobox', { name: 'Action' }).locator('option').allInnerTexts()).toContain('Move the deal to a stage');

      await dialog.getByRole('combobox', { name: 'Record' }).selectOption('contact');
      await dialog.getByText('Every contact, unless you add a filter').waitFor();
      expect(await dialog.getByRole('combobox', { name: 'Action' }).locator('option').allInnerTexts()).not.toContain('Move the deal to a stage');
      await dialog.getByRole('spinbutton', { name: 'Days' }).first().fill('-3');
      await dialog.getByRole('spinbutton', { name: 'Days' }).nth(1).fill('-3');
      await dialog.getByRole('button', { name: 'Save rule' }).click();
      await dialog.waitFor({ state: 'detached' });

      const made = (await byName(name))!;
      expect(made.trigger).toBe('no_activity');
      expect(made.triggerConfig).toEqual({ entity: 'contact', days: 0 });
      expect(made.conditions).toEqual([]);
      expect(made.actions).toEqual([{ type: 'create_followup', days: 0, note: '' }]);
      await invoke('rule_delete', { id: made.id });
    } finally {
      await page.close();
    }
  });

  it('previews a time rule without writing a run', async () => {
    const t = uniq();
    const stage = ((await invoke('stages_list')) as Stage[]).find((x) => x.kind === 'open')!;
    const titles = [`Alpha ${t}`, `Beta ${t}`, `Gamma ${t}`];
    for (const title of titles) await invoke('deal_create', { input: { title, stageId: stage.id } });
    const name = `Preview ${t}`;
    const r = await saveRule({ name, trigger: 'no_activity', triggerConfig: { entity: 'deal', days: 0 }, conditions: [{ field: 'title', op: 'contains', value: t }] });
    const page = await settings();
    try {
      await page.getByRole('button', { name: `Edit ${name}` }).click();
      const dialog = page.getByRole('dialog', { name: `Edit ${name}` });
      await dialog.getByRole('button', { name: 'Preview' }).click();
      const preview = dialog.getByRole('status', { name: 'Preview' });
      await preview.getByText('3 deals would be handled now. Nothing was changed.').waitFor();
      const names = (await preview.locator('p').nth(1).innerText()).split(', ');
      expect(names.sort()).toEqual(titles);
      expect(await runs(r.id)).toEqual([]);
      // An edit makes the preview stale.
      await dialog.getByRole('textbox', { name: 'Name' }).fill(`${name}!`);
      await preview.waitFor({ state: 'detached' });
    } finally {
      await page.close();
      await invoke('rule_delete', { id: r.id });
    }
  });
});

describe('quote rules', () => {
  it('stores a new quote rule at "accepted"', async () => {
    const name = `Quote ${uniq()}`;
    const page = await settings();
    try {
      await page.locator('#rules').getByRole('button', { name: 'New rule' }).click();
      const dialog = page.getByRole('dialog', { name: 'New rule' });
      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      await dialog.getByRole('combobox', { name: 'Trigger' }).selectOption({ label: 'A quote changes status' });
      expect(await dialog.getByRole('combobox', { name: 'Status' }).inputValue()).toBe('accepted');
      await dialog.getByRole('button', { name: 'Save rule' }).click();
      await dialog.waitFor({ state: 'detached' });
      const made = (await byName(name))!;
      expect(made.triggerConfig).toEqual({ status: 'accepted' });
      await invoke('rule_delete', { id: made.id });
    } finally {
      await page.close();
    }
  });

  it('runs a rule on "to expired" when a quote is set expired by hand', async () => {
    const t = uniq();
    const name = `Expired ${t}`;
    const r = await saveRule({ name, enabled: true, trigger: 'quote_status', triggerConfig: { status: 'expired' }, actions: [{ type: 'log_note', text: 'The quote ran out' }] });
    const stage = ((await invoke('stages_list')) as Stage[]).find((x) => x.kind === 'open')!;
    const deal = (await invoke('deal_create', { input: { title: `Quoted ${t}`, stageId: stage.id } })) as { id: number };
    const quote = (await invoke('quote_create', { dealId: deal.id })) as { id: number };
    await invoke('quote_set_status', { id: quote.id, status: 'sent' });
    await invoke('quote_set_status', { id: quote.id, status: 'expired' });
    const page = await settings();
    try {
      await page.getByRole('button', { name: `Run log for ${name}` }).click();
      const log = page.getByRole('dialog', { name: `Run log: ${name}` });
      const entry = log.getByRole('listitem').filter({ hasText: `Quoted ${t}` });
      await entry.getByText('Ok', { exact: true }).waitFor();
      await entry.getByText('logged a note').waitFor();
      expect(await log.getByRole('listitem').count()).toBe(1);
    } finally {
      await page.close();
      await invoke('rule_delete', { id: r.id });
    }
  });
});
