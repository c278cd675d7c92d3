import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, reportPages, type Session } from './browser';

let s: Session;
// Pages left open would follow every later change through the event stream and slow the run.
const pages: Page[] = [];
afterEach(async (ctx) => {
  await reportPages(ctx);
  await Promise.all(pages.splice(0).map((p) => p.close()));
});
let dir: string;
beforeAll(async () => {
  s = await launch();
  dir = mkdtempSync(join(tmpdir(), 'qv-reports-'));
});
afterAll(async () => {
  await s.close();
  rmSync(dir, { recursive: true, force: true });
});

type Stage = { id: number; pipelineId: number; name: string };
type Stages = Record<'Lead' | 'Contacted' | 'Proposal' | 'Negotiation' | 'Won' | 'Lost', Stage>;

let seq = 0;
/** A pipeline of its own, so each test's report sees only its deals. */
async function pipeline(): Promise<{ id: number; stages: Stages }> {
  const p = (await invoke('pipeline_save', { input: { name: `Reports ${Date.now()} ${++seq}`, template: 'sales', makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  return { id: p.id, stages: Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) as Stages };
}

const deal = (stageId: number, title: string, valueCents: number, currency = 'USD') =>
  invoke('deal_create', { input: { title, stageId, valueCents, currency } }) as Promise<{ id: number }>;

type Prefs = Record<string, unknown>;

/** The reports screen with stored preferences; file dialogs answer through the test seam. */
async function open(prefs: Prefs, save: string | null = null): Promise<Page> {
  const page = await s.newPage();
  pages.push(page);
  page.setDefaultTimeout(20_000);
  await page.addInitScript(
    ({ p, save }) => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('quorvane.reports', JSON.stringify(p));
        sessionStorage.setItem('seeded', '1');
      }
      const w = window as unknown as { __qvTestDialogs: unknown; __saves: unknown[] };
      w.__saves = [];
      w.__qvTestDialogs = {
        save: async (o: unknown) => {
          w.__saves.push(o);
          return save;
        },
      };
    },
    { p: prefs, save },
  );
  await page.goto(pageUrl('dist/index.html', '#/reports'));
  await page.getByRole('navigation', { name: 'Reports' }).waitFor();
  return page;
}

const bars = (page: Page) => page.locator('[data-testid="report-chart"] .recharts-bar-rectangle path');
const sent = (page: Page, command: string) => {
  const out: Record<string, unknown>[] = [];
  page.on('request', (r) => {
    if (r.url().endsWith(`/invoke/${command}`)) out.push(JSON.parse(r.postData() ?? '{}'));
  });
  return out;
};

describe('the reports screen', { timeout: 60_000 }, () => {
  it('draws the pipeline by stage, drills into a bar and opens a deal', async () => {
    const p = await pipeline();
    const a = await deal(p.stages.Lead.id, 'Lead one', 100_000);
    await deal(p.stages.Lead.id, 'Lead two', 200_000);
    await deal(p.stages.Proposal.id, 'Proposal one', 50_000);
    const page = await open({ report: 'pipeline', pipelineId: String(p.id) });

    const nav = page.getByRole('navigation', { name: 'Reports' });
    for (const g of ['Deals', 'Revenue', 'Work']) await nav.getByRole('group', { name: g }).waitFor();
    expect(await nav.getByRole('button', { name: 'Pipeline' }).getAttribute('aria-current')).toBe('page');
    const legend = page.getByRole('list', { name: 'Legend' });
    expect(await legend.getByRole('listitem').allInnerTexts()).toEqual(['Open', 'Weighted']);
    const table = page.getByRole('table', { name: 'Pipeline table' });
    await table.getByRole('row').nth(1).waitFor();
    expect(await table.getByRole('row').count()).toBe(5); // header and the four open stages
    expect(await table.getByRole('row').nth(1).innerText()).toMatch(/Lead\s+\$3,000/);
    await bars(page).first().waitFor();

    await bars(page).first().click();
    const dialog = page.getByRole('dialog', { name: 'Lead' });
    await dialog.getByText('2 deals').waitFor();
    await dialog.getByText('$3,000').waitFor();
    await dialog.getByRole('button', { name: /Lead one/ }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction((id) => location.hash.includes(`/pipeline?deal=${id}`), a.id);
  });

  it('says when a bar holds more deals than it lists', async () => {
    const p = await pipeline();
    const made = [];
    for (let i = 0; i < 600; i += 25) made.push(...(await Promise.all(Array.from({ length: 25 }, (_, j) => deal(p.stages.Negotiation.id, `Bulk ${i + j}`, 100)))));
    const page = await open({ report: 'pipeline', pipelineId: String(p.id) });
    await page
      .getByRole('table', { name: 'Pipeline table' })
      .getByRole('row', { name: /Negotiation/ })
      .click();
    await page.getByRole('dialog', { name: 'Negotiation' }).getByText('500 deals, first 500 of 600').waitFor();
  });

  it('shows the settings currency first and offers the others', async () => {
    const p = await pipeline();
    await deal(p.stages.Lead.id, 'Euro deal', 70_000, 'EUR');
    await deal(p.stages.Lead.id, 'Dollar deal', 40_000, 'USD');
    await invoke('settings_set', { key: 'currency', value: 'USD' });
    const page = await open({ report: 'pipeline', pipelineId: String(p.id) });
    const currency = page.getByRole('combobox', { name: 'Currency' });
    await currency.waitFor();
    expect(await currency.inputValue()).toBe('USD');
    await page.getByRole('table', { name: 'Pipeline table' }).getByRole('row', { name: /Lead/ }).getByText('$400').waitFor();
    await currency.selectOption('EUR');
    await page.getByRole('table', { name: 'Pipeline table' }).getByRole('row', { name: /Lead/ }).getByText('€700').waitFor();
  });

  it('highlights the last stage of stage conversion and writes each percentage', async () => {
    const p = await pipeline();
    for (let i = 0; i < 4; i++) {
      const d = await deal(p.stages.Lead.id, `Conv ${i}`, 1000);
      if (i < 2) await invoke('deal_move', { id: d.id, stageId: p.stages.Contacted.id });
    }
    const page = await open({ report: 'stage_conversion', pipelineId: String(p.id), range: 'all' });
    await bars(page).first().waitFor();
    const fills = await bars(page).evaluateAll((els) => els.map((e) => e.getAttribute('fill')));
    expect(fills.at(-1)).toBe('var(--chart-1)');
    expect(fills.slice(0, -1).every((f) => f !== 'var(--chart-1)')).toBe(true);
    // The labels appear once the bars have grown in.
    const labels = page.locator('[data-testid="report-chart"] .recharts-label-list text');
    await expect.poll(() => labels.count()).toBe(fills.length);
    expect((await labels.allTextContents()).every((l) => /^\d+(\.\d)?%$/.test(l))).toBe(true);
  });

  it('runs for all pipelines when the stored one is gone, and keeps the group-by across a reload', async () => {
    const page = await open({ report: 'pipeline', pipelineId: '987654' });
    const runs = sent(page, 'report_run');
    await page.getByRole('combobox', { name: 'Group by' }).selectOption('month');
    await expect.poll(() => runs.at(-1)).toMatchObject({ report: 'pipeline', config: { pipelineId: null, groupBy: 'month' } });
    await page.reload();
    await page.getByRole('navigation', { name: 'Reports' }).waitFor();
    expect(await page.getByRole('combobox', { name: 'Group by' }).inputValue()).toBe('month');
  });
});

describe('report exports', { timeout: 60_000 }, () => {
  it('writes the CSV of the four open stages under the suggested name', async () => {
    const p = await pipeline();
    await deal(p.stages.Lead.id, 'Csv deal', 12_300);
    const out = join(dir, 'pipeline.csv');
    const page = await open({ report: 'pipeline', pipelineId: String(p.id) }, out);
    await bars(page).first().waitFor();
    await page.getByRole('button', { name: 'CSV', exact: true }).click();
    await page.getByText('Exported 4 rows').waitFor();
    const saves = await page.evaluate(() => (window as unknown as { __saves: unknown[] }).__saves);
    const today = new Date().toISOString().slice(0, 10);
    expect(saves).toEqual([{ defaultPath: `pipeline-${today}.csv`, filters: [{ name: 'CSV', extensions: ['csv'] }] }]);
    expect(readFileSync(out, 'utf8')).toMatch(/Lead/);
  });

  it('saves the chart as a PNG twice its size plus the margin, and only while a chart shows', async () => {
    const p = await pipeline();
    await deal(p.stages.Lead.id, 'Png deal', 12_300);
    const out = join(dir, 'chart.png');
    const page = await open({ report: 'pipeline', pipelineId: String(p.id) }, out);
    await bars(page).first().waitFor();
    const width = await page.locator('[data-testid="report-chart"] svg.recharts-surface').evaluate((e) => Math.round(e.getBoundingClientRect().width));
    await page.getByRole('button', { name: 'PNG', exact: true }).click();
    await page.getByText('Chart saved').waitFor();
    const png = readFileSync(out);
    expect(png.subarray(1, 4).toString()).toBe('PNG');
    expect(png.readUInt32BE(16)).toBe(width * 2 + 64);

    const empty = await pipeline();
    const other = await open({ report: 'pipeline', pipelineId: String(empty.id) });
    await other.getByText('No open deals match these filters').waitFor();
    expect(await other.getByRole('button', { name: 'PNG', exact: true }).isDisabled()).toBe(true);
  });
});
