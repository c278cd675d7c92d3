import { execFileSync } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, ownBackend, staticUrl, type OwnBackend, type Session } from './browser';

// The Today view on a backend of its own: it starts from a new database, and its counts and
// totals cover every record there is. The tests run in order, each building on the last.

let s: Session;
let backend: OwnBackend;
type Stage = { id: number; pipelineId: number; name: string; kind: string };
let stages: Stage[];

const call = (command: string, args: unknown = {}) => backend.call(command, args);
const setting = async (key: string) => ((await call('settings_get')) as Record<string, string>)[key];
const stageNamed = (name: string) => stages.find((x) => x.name === name && x.pipelineId === stages[0].pipelineId)!;
const now = () => Math.floor(Date.now() / 1000);
const p2 = (n: number) => String(n).padStart(2, '0');
const localDay = (d = new Date()) => `${d.getFullYear()}-${p2(d.getMonth() + 1)}-${p2(d.getDate())}`;
/** Writes straight into the database, for records no command makes (an assistant thread). */
function sql(text: string) {
  const db = readdirSync(backend.dataDir).find((f) => f.endsWith('.db'))!;
  execFileSync('sqlite3', [join(backend.dataDir, db), text]);
}

beforeAll(async () => {
  backend = await ownBackend('today');
  stages = (await call('stages_list')) as Stage[];
  s = await launch();
}, 120_000);

afterAll(async () => {
  await s?.close();
  await backend?.stop();
});

async function open(hash = '/today'): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  await page.goto(`${staticUrl()}/dist/index.html?backend=http&backendUrl=${encodeURIComponent(backend.url)}&token=${backend.token}#${hash}`);
  await page.getByRole('main', { name: 'Today' }).waitFor();
  return page;
}
const subtitle = (page: Page) => page.locator('header div.text-xs').first();

it('shows a new database the checklist; hiding it stores the flag; sample data fills the store', async () => {
  const page = await open();
  const title = new Intl.DateTimeFormat('en-US', { weekday: 'long', month: 'long', day: 'numeric' }).format(new Date());
  await page.getByRole('heading', { name: title }).waitFor();
  await expect.poll(() => subtitle(page).textContent()).toBe('Nothing due');
  const list = page.getByRole('region', { name: 'Get started' });
  await list.getByText('3 of 3 left').waitFor();
  for (const step of ['Import or add your contacts', 'Add a deal to the pipeline', 'Set a follow-up']) await list.getByRole('link', { name: step }).waitFor();
  await list.getByText('Remove it any time in Settings').waitFor();
  await page.getByText('Follow-ups and deals that need you will show here').waitFor();
  await list.getByRole('button', { name: 'Hide the checklist' }).click();
  await expect.poll(() => setting('onboardingDismissed')).toBe('true');
  await page.getByText('Nothing due and no deals need attention').waitFor();
  await page.close();

  await call('settings_set', { key: 'onboardingDismissed', value: '' });
  const again = await open();
  await again.getByRole('button', { name: 'Explore with sample data' }).click();
  await again.getByText('Remove it any time in Settings').waitFor({ state: 'detached' });
  await again.getByText('Setup done: contacts, a deal and a follow-up are in').waitFor();
  await again
    .getByRole('link', { name: /Contacts/ })
    .first()
    .click();
  await again.getByRole('main', { name: 'Contacts' }).waitFor();
  // Leaving the view with the setup done puts the checklist away.
  await expect.poll(() => setting('onboardingDismissed')).toBe('true');
  await again.close();
  await call('sample_data_remove');
});

it('stores the flag without showing the checklist when the data is there at the first start', async () => {
  const c = (await call('contact_create', { input: { name: 'First Start' } })) as { id: number };
  await call('deal_create', { input: { title: 'Closed already', stageId: stages.find((x) => x.kind === 'won')!.id, valueCents: 0, currency: 'EUR' } });
  await call('followup_create', { input: { contactId: c.id, note: 'Not yet', dueAt: now() + 3 * 86_400 } });
  await call('settings_set', { key: 'onboardingDismissed', value: '' });
  const page = await open();
  await expect.poll(() => setting('onboardingDismissed')).toBe('true');
  expect(await page.getByRole('region', { name: 'Get started' }).count()).toBe(0);
  await page.close();
});

it('lists what is due and completes and snoozes in place', async () => {
  const c = (await call('contact_create', { input: { name: 'Due Person' } })) as { id: number };
  const end = new Date();
  end.setHours(23, 59, 0, 0);
  await call('followup_create', { input: { contactId: c.id, note: 'Late one', dueAt: now() - 60 } });
  await call('followup_create', { input: { contactId: c.id, note: 'Tonight', dueAt: Math.floor(end.getTime() / 1000) } });
  const page = await open();
  await expect.poll(() => subtitle(page).textContent()).toBe('1 overdue, 1 due later today');
  const due = page.getByRole('grid', { name: 'Due today and overdue' });
  expect(await due.getByRole('row').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label')))).toEqual(['Late one', 'Tonight']);
  await due.getByRole('row', { name: 'Tonight' }).hover();
  await due.getByRole('row', { name: 'Tonight' }).getByRole('button', { name: 'Snooze (S)' }).click();
  await page.getByRole('menu', { name: 'Snooze' }).getByRole('menuitem').first().waitFor();
  expect(await page.getByRole('menu', { name: 'Snooze' }).count()).toBe(1);
  await page.keyboard.press('Escape');
  await due.getByRole('row', { name: 'Late one' }).getByRole('checkbox', { name: 'Complete (E)' }).click();
  await expect.poll(() => subtitle(page).textContent()).toBe('1 due later today');
  await page.close();
});

it('totals open value in the lead currency with a stage table and bar', async () => {
  await call('deal_create', { input: { title: 'Euro lead', stageId: stageNamed('Lead').id, valueCents: 100_000, currency: 'EUR' } });
  await call('deal_create', { input: { title: 'Euro proposal', stageId: stageNamed('Proposal').id, valueCents: 200_000, currency: 'EUR' } });
  await call('deal_create', { input: { title: 'Dollar lead', stageId: stageNamed('Lead').id, valueCents: 100_000, currency: 'USD' } });
  const page = await open();
  const snap = page.getByRole('region', { name: 'Open EUR value by stage' });
  await snap.getByText('Open value · EUR').waitFor();
  await snap.getByText('€3,000', { exact: true }).waitFor();
  await snap.getByText('3 open deals').waitFor();
  await snap.getByText('Also open in USD').waitFor();
  const rows = await snap.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.querySelectorAll('td')].slice(1).map((td) => td.textContent)));
  expect(rows).toEqual([
    ['Lead', '1 deal', '€1,000'],
    ['Proposal', '1 deal', '€2,000'],
  ]);
  const needs = page.getByRole('region', { name: 'Deals needing attention' });
  await needs.getByText('No next step planned').first().waitFor();
  const segment = snap.getByRole('button', { name: 'Proposal: €2,000 in 1 deal' });
  await segment.hover();
  await page.getByRole('tooltip').getByText('Proposal: €2,000 in 1 deal').waitFor();
  await segment.click();
  await page.waitForURL(/#\/pipeline$/);
  await page.close();
});

it('offers the pipeline filter with two active pipelines, keeps the choice, and ignores it once one is left', async () => {
  const renewals = (await call('pipeline_save', { input: { name: 'Renewals', template: 'sales', makeDefault: false } })) as { id: number };
  const page = await open();
  const select = page.getByRole('combobox', { name: 'Pipeline for deal totals' });
  expect(await select.locator('option').allTextContents()).toEqual(['All pipelines', expect.any(String), 'Renewals']);
  await select.selectOption({ label: 'Renewals' });
  expect(await page.evaluate(() => localStorage.getItem('quorvane.todayPipeline'))).toBe(String(renewals.id));
  await page.getByText('Open value · EUR').waitFor({ state: 'detached' });
  await page.reload();
  await page.getByRole('main', { name: 'Today' }).waitFor();
  expect(await page.getByRole('combobox', { name: 'Pipeline for deal totals' }).inputValue()).toBe(String(renewals.id));
  await page.getByRole('region', { name: 'Due today and overdue' }).waitFor();
  expect(await page.getByText('Open value · EUR').count()).toBe(0);

  await call('pipeline_archive', { id: renewals.id });
  await page.reload();
  await page.getByText('Open value · EUR').waitFor();
  expect(await page.getByRole('combobox', { name: 'Pipeline for deal totals' }).count()).toBe(0);
  await page.close();
});

it("links today's briefing thread, and only the one titled exactly", async () => {
  await call('settings_set', { key: 'aiEnabled', value: 'true' });
  await call('settings_set', { key: 'aiBriefingEnabled', value: 'true' });
  const title = `Briefing ${localDay()}`;
  sql(`INSERT INTO ai_threads (title, provider, model) VALUES ('${title} (2)', 'anthropic', 'm')`);
  const page = await open();
  await page.getByRole('region', { name: 'Due today and overdue' }).waitFor();
  await page.waitForTimeout(300);
  expect(await page.getByRole('link', { name: "Today's briefing is ready" }).count()).toBe(0);
  sql(`INSERT INTO ai_threads (title, provider, model) VALUES ('${title}', 'anthropic', 'm')`);
  const id = Number(
    execFileSync('sqlite3', [
      join(
        backend.dataDir,
        readdirSync(backend.dataDir).find((f) => f.endsWith('.db'))!,
      ),
      `SELECT id FROM ai_threads WHERE title = '${title}'`,
    ])
      .toString()
      .trim(),
  );
  await page.reload();
  await page.getByRole('link', { name: "Today's briefing is ready" }).click();
  await page.waitForURL(new RegExp(`#/assistant/${id}$`));
  await page.close();
});

it('renders only the rows that show when hundreds are due', async () => {
  const due = now() - 3600;
  for (let i = 0; i < 300; i += 50) {
    await Promise.all(Array.from({ length: 50 }, (_, j) => call('followup_create', { input: { note: `Bulk due ${i + j}`, dueAt: due } })));
  }
  const page = await open();
  const grid = page.getByRole('grid', { name: 'Due today and overdue' });
  await expect.poll(async () => Number(await grid.getAttribute('aria-rowcount'))).toBeGreaterThanOrEqual(300);
  const shown = await grid.getByText(/^Bulk due \d+$/).count();
  expect(shown).toBeGreaterThan(5);
  expect(shown).toBeLessThan(60);
  await page.close();
});
