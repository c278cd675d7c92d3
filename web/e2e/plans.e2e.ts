import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, type Session } from './browser';

// Activity plans: the settings list and editor, and the Plans section of the deal sheet, on data
// made through commands.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Step = { kind: string; title: string; delayDays: number; delayFrom: string; businessDays: boolean; templateId: number | null };
type Plan = { id: number; name: string; steps: Step[]; stageIds: number[] };
type Run = { id: number; planId: number; dealId: number | null; status: string; stopReason: string | null };
type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Followup = { id: number; planRunId: number | null; doneAt: number | null };

const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;
const step = (title: string, delayDays: number, delayFrom: string, businessDays: boolean, kind = 'task'): Step => ({
  kind,
  title,
  delayDays,
  delayFrom,
  businessDays,
  templateId: null,
});
const savePlan = (plan: Record<string, unknown>) => invoke('plan_save', { plan: { id: null, description: null, mode: 'chained', stageIds: [], ...plan } }) as Promise<Plan>;
const plans = async () => (await invoke('plan_list')) as Plan[];

async function settings(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#plans'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  return page;
}

describe('plans in settings', () => {
  it('lists each step as day n or +n with its timing in the tooltip', async () => {
    const name = `Timing ${uniq()}`;
    const p = await savePlan({ name, steps: [step('Intro', 0, 'start', false, 'email'), step('Call', 2, 'previous', false, 'call'), step('Check in', 3, 'previous', true)] });
    const page = await settings();
    try {
      const row = page.locator('#plans li').filter({ hasText: name });
      const marks = row.locator('[data-step-timing]');
      expect(await marks.allInnerTexts()).toEqual(['day 0', '+2', '+3']);
      expect(await marks.evaluateAll((els) => els.map((e) => e.getAttribute('data-step-timing')))).toEqual([
        'Right away',
        '2 days after the previous step',
        '3 business days after the previous step',
      ]);
      await pointUntil(page, marks.nth(2), page.getByRole('tooltip').filter({ hasText: 'Check in · 3 business days after the previous step' }).first());
    } finally {
      await page.close();
      await invoke('plan_delete', { id: p.id });
    }
  });

  it('saves a new plan only once every step has a title, with the stages named by pipeline', async () => {
    const pipe = (await invoke('pipeline_save', { input: { name: `Plans ${uniq()}`, template: 'sales', makeDefault: false } })) as { id: number; name: string };
    const proposal = ((await invoke('stages_list')) as Stage[]).find((x) => x.pipelineId === pipe.id && x.name === 'Proposal')!;
    const name = `Onboard ${uniq()}`;
    const page = await settings();
    try {
      const section = page.locator('#plans');
      await section.getByRole('button', { name: 'New plan' }).click();
      const dialog = page.getByRole('dialog', { name: 'New plan' });
      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      const save = dialog.getByRole('button', { name: 'Save plan' });
      expect(await save.isDisabled()).toBe(true);
      await dialog.getByRole('textbox', { name: 'Step title' }).fill('Send intro email');
      expect(await save.isEnabled()).toBe(true);
      await dialog.getByRole('button', { name: 'Add step' }).click();
      expect(await save.isDisabled()).toBe(true);
      await dialog.getByRole('textbox', { name: 'Step title' }).nth(1).fill('Call them');

      await dialog.getByRole('button', { name: /^Start when a deal enters…/ }).click();
      await page.getByRole('menuitemcheckbox', { name: `${pipe.name} ▸ Proposal` }).click();
      await page.keyboard.press('Escape');
      await dialog.getByRole('button', { name: 'Start when a deal enters… (1)' }).waitFor();
      await save.click();
      await dialog.waitFor({ state: 'detached' });

      const made = (await plans()).find((x) => x.name === name)!;
      expect(made.stageIds).toEqual([proposal.id]);
      expect(made.steps.map((x) => [x.kind, x.title, x.delayDays, x.delayFrom, x.businessDays])).toEqual([
        ['email', 'Send intro email', 0, 'start', false],
        ['task', 'Call them', 2, 'previous', true],
      ]);
      await section.getByText(`· starts in Proposal`).waitFor();
      await invoke('plan_delete', { id: made.id });
    } finally {
      await page.close();
    }
  });
});

describe('plans on the deal sheet', () => {
  it('starts a plan with a toast and a Next line, and Undo stops it and clears its follow-ups', async () => {
    const name = `Onboarding ${uniq()}`;
    const p = await savePlan({ name, mode: 'fixed', steps: [step('Kickoff call', 0, 'start', false, 'call'), step('Send recap', 2, 'previous', false)] });
    const stage = ((await invoke('stages_list')) as Stage[]).find((x) => x.kind === 'open')!;
    const contact = (await invoke('contact_create', { input: { name: `Plan Owner ${uniq()}` } })) as { id: number };
    const deal = (await invoke('deal_create', { input: { title: `Plan deal ${uniq()}`, stageId: stage.id, contactId: contact.id } })) as { id: number };
    const page = await s.newPage();
    page.setDefaultTimeout(30_000);
    try {
      await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), stage.pipelineId);
      await page.goto(pageUrl('dist/index.html', `#/pipeline?deal=${deal.id}`));
      const sheet = page.getByRole('dialog', { name: 'Deal' });
      const plansSection = sheet.getByRole('region', { name: 'Plans' });
      await plansSection.getByText('No plan running').waitFor();
      await plansSection.getByRole('button', { name: 'Start plan' }).click();
      await page.getByRole('menuitem', { name: new RegExp(name) }).click();
      await page
        .locator('[data-sonner-toast]')
        .filter({ hasText: `Started “${name}”` })
        .waitFor();
      await plansSection.getByText(`${name} · Next: Kickoff call, Today`).waitFor();

      const run = ((await invoke('plan_runs')) as Run[]).find((r) => r.planId === p.id && r.dealId === deal.id)!;
      expect(run.status).toBe('running');
      await page.locator('[data-sonner-toast]').getByRole('button', { name: 'Undo' }).first().click();
      await plansSection.getByText('No plan running').waitFor();
      const after = ((await invoke('plan_runs')) as Run[]).find((r) => r.id === run.id)!;
      expect(after.stopReason).toBe('Undone');
      const open = ((await invoke('followups_list', { range: 'active' })) as Followup[]).filter((f) => f.planRunId === run.id && !f.doneAt);
      expect(open).toEqual([]);
    } finally {
      await page.close();
      await invoke('plan_delete', { id: p.id });
    }
  });
});
