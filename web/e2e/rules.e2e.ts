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

type Rule = { id: number; name: string; enabled: boolean; trigger: string; triggerConfig: Record<string, unknown> | null; conditions: unknown[]; actions: Record<string, unknown>[] };
type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Run = { status: string; label: string; detail: string | null };

const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const saveRule = (rule: Partial<Rule>) =>
  invoke('rule_save', { rule: { id: null, enabled: false, trigger: 'deal_created', triggerConfig: null, conditions: [], actions: [{ type: 'create_followup', days: 2, note: '' }], position: 0, ...rule } }) as Promise<Rule>;
const rules = async () => (await invoke('rule_list')) as Rule[];
const byName = async (name: string) => (await rules()).find((r) => r.name === name);
const runs = async (ruleId: number) => (await invoke('rule_runs', { ruleId })) as Run[];

async function settings(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(10_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#rules'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  await page.locator('#rules').getByRole('button', { name: 'New rule' }).waitFor();
  return page;
}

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
