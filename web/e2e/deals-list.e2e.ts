import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, ownBackend, sent, staticUrl, type OwnBackend, type Session } from './browser';

// The deals list, on a backend of its own: its 2,500 bulk deals would crowd the other files' data.

let s: Session;
let backend: OwnBackend;
type Stage = { id: number; pipelineId: number; name: string; kind: string };
let stages: Stage[];

const call = (command: string, args: unknown = {}) => backend.call(command, args);
const createDeal = (input: Record<string, unknown>) => call('deal_create', { input }) as Promise<{ id: number; title: string }>;
const stageNamed = (name: string) => stages.find((x) => x.name === name)!;

beforeAll(async () => {
  backend = await ownBackend('deals');
  stages = (await call('stages_list')) as Stage[];
  const lead = stageNamed('Lead').id;
  const n = 2_500;
  for (let i = 0; i < n; i += 50) {
    await Promise.all(Array.from({ length: Math.min(50, n - i) }, (_, j) => createDeal({ title: `Bulk ${i + j + 1}`, stageId: lead, valueCents: (i + j) * 100 })));
  }
  s = await launch();
}, 180_000);

afterAll(async () => {
  await s?.close();
  await backend?.stop();
});

async function open(hash: string): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.goto(`${staticUrl()}/dist/index.html?backend=http&backendUrl=${encodeURIComponent(backend.url)}&token=${backend.token}#${hash}`);
  await page.getByRole('main', { name: 'Deals' }).waitFor();
  return page;
}
const grid = (page: Page) => page.getByRole('grid', { name: 'Deals' });
const row = (page: Page, title: string) => grid(page).getByRole('row').filter({ hasText: title });
const titles = async (page: Page) => grid(page).getByRole('row').locator('[role=gridcell]:nth-child(2)').allTextContents();
it('holds the first 2,000 of 2,500 matches, virtualised; one edited deal re-renders one row', async () => {
  const page = await open('/deals');
  const search = page.getByRole('textbox', { name: 'Search deals' });
  await search.fill('bulk');
  await page.getByText('2,500 deals · first 2,000 shown').waitFor({ timeout: 30_000 });
  expect(await grid(page).getAttribute('aria-rowcount')).toBe('2001');
  const body = page.getByTestId('record-table-body');
  const visible = Math.ceil((await body.evaluate((e) => e.clientHeight)) / 36);
  expect(await body.locator('[role=row]').count()).toBeLessThanOrEqual(visible + 32);

  // Open the first row's sheet, then count the rows rendered by one edit of its value.
  await row(page, 'Bulk ').first().click();
  const dialog = page.getByRole('dialog', { name: 'Deal' });
  await dialog.waitFor();
  const title = await dialog.getByRole('textbox', { name: 'Title' }).inputValue();
  await page.waitForTimeout(300);
  await page.evaluate(() => ((window as unknown as { __rowRenders: { n: number } }).__rowRenders = { n: 0 }));
  const value = dialog.getByRole('textbox', { name: 'Value', exact: true });
  await value.fill('123456');
  await value.press('Enter');
  await row(page, title).getByText('$123,456').waitFor();
  await page.waitForTimeout(300);
  expect(await page.evaluate(() => (window as unknown as { __rowRenders: { n: number } }).__rowRenders.n)).toBe(1);
  await dialog.getByRole('button', { name: 'Close' }).click();

  await search.fill('Bulk 2345');
  await page.getByText('1 deal', { exact: true }).waitFor();
  await page.close();
}, 120_000);

it('sorts Stage by the backend’s stage order, not alphabetically, both ways', async () => {
  const t = `Staged ${Date.now()}`;
  for (const st of ['Proposal', 'Lead', 'Contacted']) await createDeal({ title: `${t} ${st}`, stageId: stageNamed(st).id });
  const page = await open('/deals');
  const queries = sent(page, 'records_query');
  await page.getByRole('textbox', { name: 'Search deals' }).fill(t);
  await expect.poll(() => titles(page)).toHaveLength(3);
  const header = page.getByRole('columnheader', { name: 'Stage' });
  await header.getByRole('button').click();
  await expect.poll(() => titles(page)).toEqual([`${t} Lead`, `${t} Contacted`, `${t} Proposal`]);
  expect(await header.getAttribute('aria-sort')).toBe('ascending');
  expect((queries.at(-1)?.spec as { sort: unknown }).sort).toEqual([{ field: 'stage_id', desc: false }]);
  await header.getByRole('button').click();
  await expect.poll(() => titles(page)).toEqual([`${t} Proposal`, `${t} Contacted`, `${t} Lead`]);
  await header.getByRole('button').click();
  expect(await header.getAttribute('aria-sort')).toBeNull();
  await page.close();
});

it('in “High value” a deal lowered to 100 leaves the list; Backspace deletes with undo', async () => {
  const views = (await call('view_list')) as { id: number; name: string; entity: string }[];
  const high = views.find((v) => v.entity === 'deal' && v.name === 'High value')!;
  const t = `Big ${Date.now()}`;
  const big = await createDeal({ title: `${t} one`, stageId: stageNamed('Lead').id, valueCents: 2_000_000 });
  await createDeal({ title: `${t} two`, stageId: stageNamed('Lead').id, valueCents: 3_000_000, currency: 'EUR' });
  const page = await open(`/deals?view=${high.id}`);
  await page.getByRole('heading', { name: 'Deals / High value' }).waitFor();
  await page.getByRole('textbox', { name: 'Search deals' }).fill(t);
  await expect.poll(() => titles(page)).toEqual([`${t} two`, `${t} one`]);
  const headers = await grid(page).getByRole('columnheader').allTextContents();
  expect(headers.slice(1)).toEqual(['Title', 'Contact', 'Stage', 'Expected close', 'Value']);
  expect(await row(page, `${t} two`).getByRole('gridcell').last().textContent()).toBe('€30,000');

  // Return opens the sheet on the cursor row.
  await page.getByRole('textbox', { name: 'Search deals' }).press('ArrowDown');
  await page.keyboard.press('j');
  await page.keyboard.press('Enter');
  await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/deals?view=${high.id}&deal=${big.id}`);
  const value = page.getByRole('dialog', { name: 'Deal' }).getByRole('textbox', { name: 'Value', exact: true });
  await value.fill('100');
  await value.press('Enter');
  await expect.poll(() => titles(page)).toEqual([`${t} two`]);
  await page.getByRole('dialog', { name: 'Deal' }).getByRole('button', { name: 'Close' }).click();
  await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/deals?view=${high.id}`);

  await row(page, `${t} two`).click();
  await page.getByRole('dialog', { name: 'Deal' }).getByRole('button', { name: 'Close' }).click();
  // Backspace deletes from the list only once the sheet is gone.
  await page.getByRole('dialog', { name: 'Deal' }).waitFor({ state: 'hidden' });
  await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/deals?view=${high.id}`);
  await page.keyboard.press('Backspace');
  await page.getByText(`Deleted ${t} two`).waitFor();
  await page.getByText(`No deals match “${t}”`).waitFor();
  await page.keyboard.press('Control+z');
  await expect.poll(() => titles(page)).toEqual([`${t} two`]);
  await page.close();
});

it('puts custom columns before Value, and a custom column sorts through the view state', async () => {
  const f = (await call('field_def_save', { field: { entity: 'deal', label: `Seats ${Date.now()}`, type: 'number', showInList: true } })) as { key: string; label: string };
  const page = await open('/deals');
  await grid(page).waitFor({ timeout: 30_000 });
  await expect.poll(async () => (await grid(page).getByRole('columnheader').allTextContents()).slice(1)).toEqual(['Title', 'Contact', 'Stage', 'Expected close', f.label, 'Value']);
  const queries = sent(page, 'records_query');
  await page.getByRole('columnheader', { name: f.label }).getByRole('button').click();
  await expect.poll(() => (queries.at(-1)?.spec as { sort: unknown } | undefined)?.sort).toEqual([{ field: f.key, desc: false }]);
  await page.getByText('Filtered').waitFor();
  await page.close();
}, 60_000);
