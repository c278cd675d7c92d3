import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, reportPages, type Session } from './browser';

let s: Session;
// Pages left open would follow every later change through the event stream and slow the run.
const pages: Page[] = [];
afterEach(async (ctx) => {
  await reportPages(ctx);
  await Promise.all(pages.splice(0).map((p) => p.close()));
});
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Tile = { report: string; config: Record<string, unknown>; x: number; y: number; w: number; h: number };
type Dashboard = { id: number; name: string; tiles: Tile[] };

async function open(choice?: number): Promise<Page> {
  const page = await s.newPage();
  pages.push(page);
  page.setDefaultTimeout(20_000);
  if (choice !== undefined) await page.addInitScript((id) => localStorage.setItem('quorvane.dashboard', String(id)), choice);
  await page.goto(pageUrl('dist/index.html', '#/dashboards'));
  await page.getByRole('tablist', { name: 'Dashboards' }).getByRole('tab').first().waitFor();
  return page;
}

const tile = (page: Page, title: string) => page.locator('main[aria-label="Dashboard"] section').filter({ has: page.locator('header', { hasText: title }) });
const place = (page: Page, title: string) => tile(page, title).getAttribute('data-place');

async function clearOverdue() {
  const now = Date.now() / 1000;
  for (const f of (await invoke('followups_list', { range: 'open' })) as { id: number; dueAt: number; doneAt: number | null }[]) {
    if (f.doneAt == null && f.dueAt < now) await invoke('followup_complete', { id: f.id, done: true });
  }
}

describe('dashboards', { timeout: 60_000 }, () => {
  it('starts with the sales overview, whose delete entry is disabled while it is the only one', async () => {
    await clearOverdue();
    const page = await open();
    expect(await page.getByRole('tab', { name: 'Sales overview' }).getAttribute('aria-selected')).toBe('true');
    await tile(page, 'Open pipeline').waitFor();
    expect(await page.locator('main[aria-label="Dashboard"] section').count()).toBe(6);
    await tile(page, 'Lost reasons').waitFor();

    const overdue = tile(page, 'Overdue follow-ups');
    await overdue.getByText('Nothing overdue').waitFor();
    const value = overdue.getByTestId('kpi-value');
    expect(await value.innerText()).toBe('0');
    expect(await value.getAttribute('class')).not.toMatch(/text-destructive/);

    await page.getByRole('button', { name: 'Dashboard actions' }).click();
    expect(await page.getByRole('menuitem', { name: 'Delete dashboard' }).getAttribute('aria-disabled')).toBe('true');
    await page.keyboard.press('Escape');

    await overdue.getByRole('button').click();
    await page.waitForFunction(() => location.hash.includes('/followups'));
  });

  it('reads overdue follow-ups in the destructive colour with the oldest day, and refreshes on focus', async () => {
    const c = (await invoke('contact_create', { input: { name: `Overdue ${Date.now()}` } })) as { id: number };
    const due = (d: Date) => Math.floor(d.getTime() / 1000);
    await invoke('followup_create', { input: { contactId: c.id, dueAt: due(new Date(2025, 2, 4, 10)) } });
    await invoke('followup_create', { input: { contactId: c.id, dueAt: due(new Date(2025, 5, 9, 10)) } });
    const page = await open();
    const overdue = tile(page, 'Overdue follow-ups');
    await overdue.getByText('Oldest due Mar 4').waitFor();
    const value = overdue.getByTestId('kpi-value');
    expect(await value.innerText()).toBe('2');
    expect(await value.getAttribute('class')).toMatch(/text-destructive/);

    const runs: string[] = [];
    page.on('request', (r) => r.url().endsWith('/invoke/report_run') && runs.push(r.postData() ?? ''));
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(() => runs.length).toBe(6);
    await clearOverdue();
  });

  it('makes a dashboard, adds tiles, moves and resizes by keyboard, and saves the layout', async () => {
    const page = await open();
    await page.getByRole('button', { name: 'New dashboard' }).click();
    const nameDialog = page.getByRole('dialog', { name: 'New dashboard' });
    const name = `Board ${Date.now()}`;
    await nameDialog.getByRole('textbox').fill(name);
    await nameDialog.getByRole('textbox').press('Enter');
    await page.getByText('Add a tile to start this dashboard').waitFor();
    expect(await page.getByRole('tab', { name }).getAttribute('aria-selected')).toBe('true');

    const add = async (show: string, number?: string) => {
      await page.getByRole('button', { name: 'Add tile', exact: true }).click();
      const d = page.getByRole('dialog', { name: 'Add a tile' });
      await d.getByRole('combobox', { name: 'Show' }).selectOption({ label: show });
      if (number) await d.getByRole('combobox', { name: 'Number' }).selectOption({ label: number });
      await d.getByRole('button', { name: /^Add tile/ }).click();
      await d.waitFor({ state: 'detached' });
    };
    await add('A single number', 'Overdue follow-ups');
    await add('Win rate chart');
    expect(await place(page, 'Overdue follow-ups')).toBe('0,0,3,2');
    expect(await place(page, 'Win rate')).toBe('0,2,6,4');

    // Moving the number down a row lands it on the chart: the chart makes way below.
    const t = tile(page, 'Overdue follow-ups');
    await t.focus();
    await page.keyboard.press('ArrowDown');
    expect(await place(page, 'Overdue follow-ups')).toBe('0,1,3,2');
    expect(await place(page, 'Win rate')).toBe('0,3,6,4');
    await page.keyboard.press('Shift+ArrowRight');
    expect(await place(page, 'Overdue follow-ups')).toBe('0,1,4,2');

    await page.getByRole('button', { name: 'Save layout' }).click();
    await page.getByRole('button', { name: 'Edit layout' }).waitFor();
    const saved = ((await invoke('dashboard_list')) as Dashboard[]).find((d) => d.name === name)!;
    expect(saved.tiles.map((x) => [x.report, x.config, x.x, x.y, x.w, x.h])).toEqual([
      ['kpi', { metric: 'overdue_followups', chart: 'number', title: 'Overdue follow-ups' }, 0, 1, 4, 2],
      ['win_rate', { chart: 'bar', title: 'Win rate', range: 'last_90', groupBy: 'month' }, 0, 3, 6, 4],
    ]);

    // Cancel drops edits.
    await page.getByRole('button', { name: 'Edit layout' }).click();
    await tile(page, 'Win rate').getByRole('button', { name: 'Remove Win rate' }).click();
    expect(await tile(page, 'Win rate').count()).toBe(0);
    expect(await place(page, 'Overdue follow-ups')).toBe('0,0,4,2');
    await page.getByRole('button', { name: 'Cancel' }).click();
    expect(await place(page, 'Win rate')).toBe('0,3,6,4');

    // Now two dashboards exist: the delete entry is enabled.
    await page.getByRole('button', { name: 'Dashboard actions' }).click();
    expect(await page.getByRole('menuitem', { name: 'Delete dashboard' }).getAttribute('aria-disabled')).toBeNull();
    await page.keyboard.press('Escape');
  });
});
