import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, ownBackend, sent, staticUrl, type OwnBackend, type Session } from './browser';

// What a keyboard user and a careful reader meet at 1280×800: focus and Escape on the record
// sheets, start-up work, counts that agree, columns that stay reachable, charts that read well.

// A backend of this file's own: the counts, charts and lists here must see only its data.
let s: Session;
let own: OwnBackend;
beforeAll(async () => {
  [s, own] = await Promise.all([launch(), ownBackend('polish')]);
});
afterAll(async () => {
  await s.close();
  await own.stop();
});

const invoke = (command: string, args: unknown = {}) => own.call(command, args);
const pageUrl = (path: string, hash: string) => `${staticUrl()}/${path}?backend=http&backendUrl=${encodeURIComponent(own.url)}&token=${encodeURIComponent(own.token)}${hash}`;

let seq = 0;
const tag = () => `${Date.now().toString(36)}${++seq}`;
const hash = (page: Page) => page.evaluate(() => location.hash);

async function open(route: string): Promise<Page> {
  const page = await s.newPage();
  await page.goto(pageUrl('dist/index.html', route));
  await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  return page;
}

const focusInSheet = (page: Page, label: string) => page.evaluate((l) => !!document.activeElement?.closest(`[role="dialog"][aria-label="${l}"]`), label);

describe('record sheets and the keyboard', () => {
  it('a contact opened by a click or by j and Return takes the focus, and Escape from anywhere closes it', async () => {
    const t = tag();
    const names = [`Sheetkey ${t} Ann`, `Sheetkey ${t} Bo`];
    for (const name of names) await invoke('contact_create', { input: { name } });
    const page = await open('#/contacts');
    await page.getByRole('textbox', { name: 'Search contacts' }).fill(`Sheetkey ${t}`);
    const rows = page.getByRole('grid', { name: /contacts/i }).getByRole('row', { name: new RegExp(`Sheetkey ${t}`) });
    await expect.poll(() => rows.count()).toBe(2);

    // By a click on the row.
    await rows.first().click();
    await expect.poll(() => hash(page)).toMatch(/^#\/contacts\/\d+$/);
    await expect.poll(() => focusInSheet(page, 'Contact')).toBe(true);
    // Escape with the focus moved out of the sheet still closes it.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('Escape');
    await expect.poll(() => hash(page)).toBe('#/contacts');
    await expect.poll(() => page.getByRole('dialog', { name: 'Contact' }).count()).toBe(0);

    // By the keyboard: j moves the cursor, Return opens, Escape closes, k moves on.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await page.keyboard.press('j');
    await page.keyboard.press('Enter');
    await expect.poll(() => hash(page)).toMatch(/^#\/contacts\/\d+$/);
    const first = await hash(page);
    await expect.poll(() => focusInSheet(page, 'Contact')).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => hash(page)).toBe('#/contacts');
    await expect.poll(() => page.getByRole('dialog', { name: 'Contact' }).count()).toBe(0);
    await page.keyboard.press('k');
    await page.keyboard.press('Enter');
    await expect.poll(() => hash(page)).toMatch(/^#\/contacts\/\d+$/);
    expect(await hash(page)).not.toBe(first);
    await page.close();
  });

  it('a deal opened from its board card closes on Escape and hands the focus back to the card', async () => {
    const p = (await invoke('pipeline_save', { input: { name: `Keys ${tag()}`, template: 'sales', makeDefault: false } })) as { id: number };
    const stages = ((await invoke('stages_list')) as { id: number; pipelineId: number; name: string }[]).filter((x) => x.pipelineId === p.id);
    const title = `Card ${tag()}`;
    const deal = (await invoke('deal_create', { input: { title, stageId: stages[0].id, valueCents: 10000 } })) as { id: number };
    const page = await s.newPage();
    await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), p.id);
    await page.goto(pageUrl('dist/index.html', '#/pipeline'));
    const card = page.locator(`[data-deal-id="${deal.id}"]`);
    await card.click();
    await expect.poll(() => hash(page)).toContain(`deal=${deal.id}`);
    await expect.poll(() => focusInSheet(page, 'Deal')).toBe(true);
    await page.keyboard.press('Escape');
    await expect.poll(() => hash(page)).not.toContain('deal=');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('data-deal-id'))).toBe(String(deal.id));
    await page.close();
  });

  it('Escape closes the dialog on top of a sheet, not the sheet under it', async () => {
    const c = (await invoke('contact_create', { input: { name: `Layered ${tag()}` } })) as { id: number };
    const page = await open(`#/contacts/${c.id}`);
    await page.getByRole('dialog', { name: 'Contact' }).getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menu').waitFor();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('menu').count()).toBe(0);
    expect(await hash(page)).toBe(`#/contacts/${c.id}`);
    await page.keyboard.press('Escape');
    await expect.poll(() => hash(page)).toBe('#/contacts');
    await page.close();
  });
});

describe('the frame', () => {
  it('does its start-up work once, however often the route changes', async () => {
    const page = await s.newPage();
    const rules = sent(page, 'rule_list');
    const counts = sent(page, 'view_counts');
    await page.goto(pageUrl('dist/index.html', '#/today'));
    await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
    await expect.poll(() => rules.length).toBe(1);
    const nav = page.getByRole('navigation', { name: 'Sidebar' });
    for (const route of ['contacts', 'companies', 'followups', 'leads', 'today', 'contacts', 'companies', 'followups', 'leads', 'today']) {
      await nav.locator(`a[href="#/${route}"]`).click();
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/${route}`);
    }
    await page.waitForTimeout(300);
    expect(rules.length).toBe(1);
    expect(counts.length).toBe(1);
    await page.close();
  });
});

describe('layout at 1280 px', () => {
  it('every column of a wide contacts list can be scrolled into view, with the names kept in sight', async () => {
    const t = tag();
    const keys: string[] = [];
    for (const label of ['Region', 'Segment', 'Budget', 'Referrer']) {
      const f = (await invoke('field_def_save', { field: { entity: 'contact', label: `${label} ${t}`, type: 'text', showInList: false } })) as { key: string };
      keys.push(`f:${f.key}`);
    }
    const columns = ['name', 'company', 'email', 'tags', 'lastContacted', 'created', ...keys];
    const view = (await invoke('view_save', {
      view: { entity: 'contact', name: `Wide ${t}`, filters: [], sort: [{ field: 'name', desc: false }], columns, layout: 'table', pinned: false },
    })) as { id: number };
    await invoke('contact_create', { input: { name: `Aaron Wide ${t}`, email: `a.very.long.address.${t}@example.com` } });
    const page = await open(`#/contacts?view=${view.id}`);
    const grid = page.getByRole('grid', { name: /contacts/i });
    const headers = grid.getByRole('columnheader');
    await expect.poll(() => headers.count()).toBe(columns.length + 1);
    const body = page.getByTestId('record-table-body');
    const box = (await body.boundingBox())!;
    const last = headers.last();
    await body.evaluate((el) => (el.scrollLeft = el.scrollWidth));
    const lb = (await last.boundingBox())!;
    expect(lb.x + lb.width).toBeLessThanOrEqual(box.x + box.width + 1);
    expect(lb.x).toBeGreaterThanOrEqual(box.x - 1);
    // The name column stays at the left edge.
    const nb = (await headers.nth(1).boundingBox())!;
    expect(nb.x).toBeGreaterThanOrEqual(box.x - 1);
    expect(nb.x).toBeLessThan(box.x + 40);
    await page.close();
  });

  it('the leads inbox shows "Added" in full', async () => {
    const c = (await invoke('contact_create', { input: { name: `Old Lead ${tag()}`, lifecycle: 'lead' } })) as { id: number };
    const page = await open('#/leads');
    const row = page.getByRole('row', { name: /Old Lead/ }).first();
    await row.waitFor();
    // The widest wording relativeTime gives, in this row's cell.
    const clipped = await page.evaluate((id) => {
      const row = document.querySelector(`[data-row-id="${id}"]`)!;
      const cells = [...row.querySelectorAll('[role="gridcell"]')] as HTMLElement[];
      const cell = cells[cells.length - 2];
      cell.textContent = 'almost 2 years ago';
      return cell.scrollWidth > cell.clientWidth;
    }, c.id);
    expect(clipped).toBe(false);
    await page.close();
  });
});

type Stage = { id: number; pipelineId: number; name: string; kind: string };

async function pipeline(name = `Pipe ${tag()}`): Promise<{ id: number; name: string; stages: Record<string, Stage> }> {
  const p = (await invoke('pipeline_save', { input: { name, template: 'sales', makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  return { id: p.id, name, stages: Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) };
}
const deal = (stageId: number, title: string, valueCents: number, extra: Record<string, unknown> = {}) =>
  invoke('deal_create', { input: { title, stageId, valueCents, currency: 'USD', ...extra } }) as Promise<{ id: number }>;

describe('the quote editor at 1280×800', () => {
  it('keeps the total in sight while there are more lines than fit', async () => {
    const p = await pipeline();
    const d = await deal(p.stages.Lead.id, `Quoted ${tag()}`, 0);
    const page = await s.newPage();
    await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), p.id);
    await page.goto(pageUrl('dist/index.html', `#/pipeline?deal=${d.id}`));
    await page.getByRole('region', { name: 'Quotes' }).getByRole('button', { name: 'New quote' }).click();
    const editor = page.getByRole('dialog').filter({ has: page.getByRole('complementary', { name: 'Live preview' }) });
    await editor.waitFor();
    for (let i = 0; i < 8; i++) await editor.getByRole('button', { name: /^Add line/ }).click();
    await expect.poll(() => editor.getByRole('group', { name: 'Line' }).count()).toBe(8);
    const total = editor.getByRole('group', { name: 'Totals' }).getByText('Total', { exact: true });
    const inView = () =>
      total.evaluate((el) => {
        let box: HTMLElement | null = el.parentElement;
        while (box && getComputedStyle(box).overflowY !== 'auto') box = box.parentElement;
        const a = el.getBoundingClientRect();
        const b = box!.getBoundingClientRect();
        return box!.scrollHeight > box!.clientHeight && a.top >= b.top && a.bottom <= b.bottom && a.bottom <= innerHeight;
      });
    await expect.poll(inView).toBe(true);
    await page.close();
  });
});

describe('reports', () => {
  it("labels every stage of two pipelines, weeks by month name, and drills down to the row's own rounding", async () => {
    const a = await pipeline(`Alpha ${tag()}`);
    const b = await pipeline(`Beta ${tag()}`);
    await deal(a.stages.Lead.id, 'Odd cents one', 12_345);
    await deal(a.stages.Lead.id, 'Odd cents two', 10_050);
    await deal(b.stages.Proposal.id, 'Beta deal', 50_000);
    const page = await s.newPage();
    await page.addInitScript(() => localStorage.setItem('quorvane.reports', JSON.stringify({ report: 'pipeline', pipelineId: '' })));
    await page.goto(pageUrl('dist/index.html', '#/reports'));
    const table = page.getByRole('table', { name: 'Pipeline table' });
    await table.getByRole('row', { name: new RegExp(`${a.name}.*Lead`) }).waitFor();
    const rows = (await table.getByRole('row').count()) - 1;
    expect(rows).toBeGreaterThanOrEqual(8);
    const ticks = page.locator('[data-testid="report-chart"] .recharts-xAxis .recharts-cartesian-axis-tick');
    await expect.poll(() => ticks.count()).toBe(rows);

    // The table row rounds to whole dollars; the drill-down's total says the same.
    const row = table.getByRole('row', { name: new RegExp(`${a.name}.*Lead`) });
    expect(await row.innerText()).toContain('$224');
    await row.click();
    const dialog = page.getByRole('dialog', { name: new RegExp(`${a.name}.*Lead`) });
    await dialog.getByText('2 deals').waitFor();
    await dialog.getByRole('button', { name: /Odd cents one/ }).waitFor();
    expect(await dialog.getByText('$224', { exact: true }).count()).toBe(1);
    expect(await dialog.getByText('$223.95').count()).toBe(0);
    await page.close();
  });

  it('the activity report reads weeks like months and tells its series apart', async () => {
    const c = (await invoke('contact_create', { input: { name: `Busy ${tag()}` } })) as { id: number };
    for (const kind of ['call', 'email', 'meeting', 'note']) await invoke('activity_add', { input: { contactId: c.id, kind, body: kind } });
    const page = await s.newPage();
    await page.addInitScript(() => localStorage.setItem('quorvane.reports', JSON.stringify({ report: 'activity', range: 'last_30' })));
    await page.goto(pageUrl('dist/index.html', '#/reports'));
    const table = page.getByRole('table', { name: 'Activity table' });
    await table.getByRole('row').nth(1).waitFor();
    const label = await table.getByRole('row').nth(1).getByRole('cell').first().innerText();
    expect(label).toMatch(/^Week of [A-Z][a-z]{2} \d{1,2}, \d{4}$/);
    const swatches = await page
      .getByRole('list', { name: 'Legend' })
      .locator('span[aria-hidden]')
      .evaluateAll((els) => els.map((e) => getComputedStyle(e).backgroundColor));
    expect(new Set(swatches).size).toBe(4);
    await page.close();
  });
});

describe('the board and a screen reader', () => {
  it('hears the deal and the stages by name while a card is moved with the keyboard', async () => {
    const p = await pipeline();
    const title = `Spoken ${tag()}`;
    const d = await deal(p.stages.Lead.id, title, 10_000);
    const page = await s.newPage();
    await page.setViewportSize({ width: 2200, height: 900 });
    await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), p.id);
    await page.goto(pageUrl('dist/index.html', '#/pipeline'));
    const card = page.locator(`[data-deal-id="${d.id}"]`);
    await card.focus();
    const region = page.locator('[id^="DndLiveRegion"]');
    await page.keyboard.press('Space');
    await expect.poll(() => region.textContent()).toContain(`Picked up ${title} in Lead`);
    // The keyboard sensor listens for arrows only once the drag has started and the columns are
    // measured; on a loaded machine an arrow can come first. Press again only while nothing moved.
    for (let tries = 0; tries < 5 && (await region.textContent())?.includes('Picked up'); tries++) {
      await page.keyboard.press('ArrowRight');
      await expect
        .poll(() => region.textContent(), { timeout: 3_000 })
        .not.toContain('Picked up')
        .catch(() => undefined);
    }
    await expect.poll(() => region.textContent()).toContain(`${title} is over Contacted`);
    await page.keyboard.press('Space');
    await expect.poll(() => region.textContent()).toContain(`${title} was dropped in Contacted`);
    await expect.poll(async () => ((await invoke('deal_get', { id: d.id })) as { stageId: number }).stageId).toBe(p.stages.Contacted.id);
    await page.close();
  });
});

describe('the company sheet', () => {
  it('shows the open value in every currency, as the list does, and the whole website', async () => {
    const website = 'https://northwind-traders.example.com';
    const co = (await invoke('company_create', { input: { name: `Northwind ${tag()}`, website } })) as { id: number };
    const p = await pipeline();
    await deal(p.stages.Lead.id, 'Euro deal', 400_000, { currency: 'EUR', companyId: co.id });
    await deal(p.stages.Proposal.id, 'Dollar deal', 1_550_000, { companyId: co.id });
    const page = await s.newPage();
    await page.goto(pageUrl('dist/index.html', `#/companies/${co.id}`));
    const sheet = page.getByRole('dialog', { name: 'Company' });
    const value = sheet.getByLabel('Open deal value');
    await value.waitFor();
    const inList = await page
      .getByRole('row', { name: /Northwind/ })
      .getByRole('gridcell')
      .nth(4)
      .innerText();
    expect(inList).toBe('€4,000 · $15,500');
    expect(await value.innerText()).toBe(inList);
    const field = sheet.getByRole('textbox', { name: 'Website' });
    expect(await field.inputValue()).toBe(website);
    expect(await field.evaluate((el: HTMLInputElement) => el.scrollWidth <= el.clientWidth)).toBe(true);
    await page.close();
  });
});

describe('the leads inbox after a rescore', () => {
  it('moves rows to their new places without passing them over each other', async () => {
    const t = tag();
    const hot = (await invoke('tag_create', { name: `hot-${t}` })) as { id: number };
    const first = (await invoke('contact_create', { input: { name: `Ada Rescore ${t}`, email: `ada-${t}@x.test`, phone: '+1 555 0100', lifecycle: 'lead' } })) as { id: number };
    const second = (await invoke('contact_create', { input: { name: `Bo Rescore ${t}`, lifecycle: 'lead', tagIds: [hot.id] } })) as { id: number };
    const page = await open('#/leads');
    const rowTop = (id: number) => page.locator(`[data-row-id="${id}"]`);
    await rowTop(first.id).waitFor();
    await rowTop(second.id).waitFor();
    const order = () =>
      page.evaluate(
        ([a, b]) => {
          const ta = document.querySelector(`[data-row-id="${a}"]`)!.getBoundingClientRect().top;
          const tb = document.querySelector(`[data-row-id="${b}"]`)!.getBoundingClientRect().top;
          return ta < tb ? 'first-above' : 'second-above';
        },
        [first.id, second.id],
      );
    expect(await order()).toBe('first-above');
    // Record every frame's row boxes from here on.
    await page.evaluate(() => {
      const w = window as unknown as { __overlaps: number };
      w.__overlaps = 0;
      const tick = () => {
        const rows = [...document.querySelectorAll('[data-row-id]')].map((r) => r.getBoundingClientRect());
        for (let i = 0; i < rows.length; i++) for (let j = i + 1; j < rows.length; j++) if (Math.abs(rows[i].top - rows[j].top) < rows[i].height - 1) w.__overlaps++;
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    const weights = (await invoke('score_weights_get')) as { key: string; weight: number }[];
    await invoke('score_weights_set', { weights: [...weights, { key: `tag:${hot.id}`, weight: 90 }] });
    await expect.poll(order, { timeout: 10_000 }).toBe('second-above');
    await page.waitForTimeout(800);
    expect(await page.evaluate(() => (window as unknown as { __overlaps: number }).__overlaps)).toBe(0);
    await page.close();
  });
});
