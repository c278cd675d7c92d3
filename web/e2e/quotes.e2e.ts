import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, type Session } from './browser';

let s: Session;
let dir: string;
beforeAll(async () => {
  s = await launch();
  dir = mkdtempSync(join(tmpdir(), 'qv-quotes-'));
});
afterAll(async () => {
  await s.close();
  rmSync(dir, { recursive: true, force: true });
  // Back to the stored defaults, for the files that run after this one.
  for (const [key, value] of Object.entries({ defaultTaxBp: '0', accentColor: '#2563eb', quotePrefix: 'Q-', renewalReminderDays: '30' }))
    await invoke('settings_set', { key, value });
});

type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Deal = { id: number; stageId: number; lostReasonId: number | null };
type Quote = { id: number; number: string; status: string; lines: { quantityMilli: number; unitPriceCents: number; discountBp: number; taxBp: number }[] };

let seq = 0;
async function pipeline(): Promise<{ id: number; stages: Record<string, Stage> }> {
  const p = (await invoke('pipeline_save', { input: { name: `Quotes ${Date.now()} ${++seq}`, template: 'sales', makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  return { id: p.id, stages: Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) };
}
const createDeal = (input: Record<string, unknown>) => invoke('deal_create', { input }) as Promise<Deal>;
const getDeal = (id: number) => invoke('deal_get', { id }) as Promise<Deal>;
const quotesOf = (dealId: number) => invoke('quotes_for_deal', { dealId }) as Promise<Quote[]>;
const setSetting = (key: string, value: string) => invoke('settings_set', { key, value });

async function sheet(pid: number, dealId: number): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.addInitScript((id) => {
    localStorage.setItem('quorvane.boardPipeline', String(id));
    // Links the page opens, recorded (and still opened, so printing gets its window).
    const w = window as unknown as { __opened: string[]; open: typeof window.open };
    w.__opened = [];
    const real = window.open.bind(window);
    window.open = (url?: string | URL, ...rest) => {
      w.__opened.push(String(url ?? ''));
      return real(url, ...rest);
    };
  }, pid);
  await page.goto(pageUrl('dist/index.html', `#/pipeline?deal=${dealId}`));
  await page.getByRole('dialog', { name: 'Deal' }).waitFor();
  return page;
}

/** Command bodies the page sends, in order, as [command, args]. */
function sent(page: Page): [string, Record<string, unknown>][] {
  const out: [string, Record<string, unknown>][] = [];
  page.on('request', (r) => {
    const m = /\/invoke\/([a-z_]+)$/.exec(r.url());
    if (m) out.push([m[1], JSON.parse(r.postData() || '{}')]);
  });
  return out;
}
const count = (log: [string, unknown][], cmd: string) => log.filter(([c]) => c === cmd).length;
// The backend runs under the sanitizers here: answers may take a while.
const wait = { timeout: 10_000 };
const toast = (page: Page, title: string) => page.locator('[data-sonner-toast]').filter({ hasText: title });

async function newQuote(page: Page): Promise<{ editor: ReturnType<Page['getByRole']>; number: string }> {
  const section = page.getByRole('region', { name: 'Quotes' });
  await section.getByRole('button', { name: 'New quote' }).click();
  const editor = page.getByRole('dialog').filter({ has: page.getByRole('complementary', { name: 'Live preview' }) });
  await editor.waitFor();
  const number = (await editor.locator('.dialog-title').textContent())!;
  return { editor, number };
}

async function cell(editor: ReturnType<Page['getByRole']>, label: string, text: string, row = 0) {
  const f = editor.getByRole('group', { name: 'Line' }).nth(row).getByRole('textbox', { name: label, exact: true });
  await f.fill(text);
  await f.press('Tab');
}

// Long flows against a backend built with the sanitizers.
describe('the quotes of a deal', { timeout: 60_000 }, () => {
  it('makes a draft on top, saves a typed line once, shows exact totals and reads the cells', async () => {
    await setSetting('defaultTaxBp', '1900');
    const p = await pipeline();
    const d = await createDeal({ title: 'Website', stageId: p.stages.Lead.id, currency: 'USD' });
    const page = await sheet(p.id, d.id);
    await page.getByRole('region', { name: 'Quotes' }).getByText('No quotes yet').waitFor();
    const log = sent(page);
    const { editor, number } = await newQuote(page);
    expect(number).toMatch(/^Q-\d{4}$/);
    // The open editor hides the sheet from the accessibility tree.
    const first = page.locator('[data-quote-row]').first();
    expect(await first.textContent()).toContain(number);
    expect(await first.textContent()).toContain('Draft');
    await editor.getByText('No lines yet').waitFor();

    // The page's timers stand still while the line is added and typed, however slowly the keys
    // arrive; a second past the last key the one save goes out.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    await editor.getByRole('button', { name: /^Add line/ }).click();
    await editor.getByRole('textbox', { name: 'Description' }).pressSequentially('Design work', { delay: 40 });
    expect(count(log, 'quote_update')).toBe(0);
    await page.clock.runFor(1000);
    await expect.poll(() => count(log, 'quote_update'), wait).toBe(1);
    await page.clock.resume();
    const saved = log.find(([c]) => c === 'quote_update')![1] as { input: { lines: { description: string; taxBp: number; quantityMilli: number }[] } };
    expect(saved.input.lines).toMatchObject([{ description: 'Design work', taxBp: 1900, quantityMilli: 1000 }]);

    await cell(editor, 'Quantity', '1,5');
    await cell(editor, 'Unit price', '33.33');
    for (const bad of ['-1', 'abc']) {
      await cell(editor, 'Quantity', bad);
      expect(await editor.getByRole('textbox', { name: 'Quantity' }).inputValue()).toBe('1.5');
    }
    expect(await editor.getByText('Disc. %').count()).toBe(0);
    await editor.getByRole('button', { name: 'Add a discount' }).click();
    expect(await editor.getByRole('textbox', { name: 'Discount %' }).inputValue()).toBe('10');
    const totals = editor.getByRole('group', { name: 'Totals' });
    await totals.getByText('Tax 19% on $45').waitFor();
    await expect.poll(() => totals.locator('.text-brand').textContent(), wait).toBe('$53.55');
    expect(await totals.textContent()).toContain('−$5');
    await expect
      .poll(async () => (await quotesOf(d.id))[0].lines, wait)
      .toEqual([expect.objectContaining({ quantityMilli: 1500, unitPriceCents: 3333, discountBp: 1000, taxBp: 1900 })]);
    // The deal follows its latest quote.
    await expect.poll(async () => ((await getDeal(d.id)) as unknown as { valueCents: number }).valueCents, wait).toBe(5355);

    await editor.getByRole('textbox', { name: 'Description' }).press('Control+Enter');
    await expect.poll(() => editor.getByRole('group', { name: 'Line' }).count(), wait).toBe(2);
    await editor.getByRole('textbox', { name: 'Description' }).nth(1).fill('Hosting');
    // Keyboard sorting: pick the first line up, move it down one, drop it.
    await editor.getByRole('button', { name: 'Drag to reorder' }).first().focus();
    for (const key of ['Space', 'ArrowDown', 'Space']) {
      await page.keyboard.press(key);
      await page.waitForTimeout(150);
    }
    const descriptions = () => editor.getByRole('textbox', { name: 'Description' }).evaluateAll((els) => els.map((e) => (e as HTMLTextAreaElement).value));
    await expect.poll(descriptions, wait).toEqual(['Hosting', 'Design work']);
    await expect.poll(async () => (await quotesOf(d.id))[0].lines.map((l) => (l as unknown as { description: string }).description), wait).toEqual(['Hosting', 'Design work']);
    await editor.getByRole('button', { name: 'Remove line' }).first().click();
    await expect.poll(() => editor.getByRole('group', { name: 'Line' }).count(), wait).toBe(1);

    // Escape closes the editor and leaves the deal open.
    await editor.getByRole('textbox', { name: 'Notes' }).press('Escape');
    await editor.waitFor({ state: 'detached' });
    expect(await page.getByRole('dialog', { name: 'Deal' }).isVisible()).toBe(true);
    await page.close();
  });

  it('previews in a scripts-only frame as tall as its pages, follows the look before a save, ignores other windows', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Long quote', stageId: p.stages.Lead.id, currency: 'USD' });
    const q = (await invoke('quote_create', { dealId: d.id })) as Quote & { issueDate: number };
    const lines = Array.from({ length: 40 }, (_, i) => ({ description: `Item ${i + 1}`, quantityMilli: 1000, unitPriceCents: 100, discountBp: 0, taxBp: 0 }));
    await invoke('quote_update', { id: q.id, input: { issueDate: q.issueDate, currency: 'USD', style: 'ledger', lines } });
    const page = await sheet(p.id, d.id);
    const log = sent(page);
    await page
      .getByRole('region', { name: 'Quotes' })
      .getByRole('button', { name: new RegExp(q.number) })
      .click();
    const frame = page.locator(`iframe[title="Page of ${q.number}"]`);
    await frame.waitFor();
    expect(await frame.getAttribute('sandbox')).toBe('allow-scripts');
    // US Letter in an en-US browser: two pages of 792 points with 16 between. The frame lays its
    // pages out in a process of its own and may load itself again first: wait for its count.
    const measured = { timeout: 30_000 };
    await expect.poll(() => frame.getAttribute('height'), measured).toBe('1600');
    expect(await page.getByRole('complementary', { name: 'Live preview' }).textContent()).toContain('Ledger · US Letter');

    // A count from this window, not the frame: once a listener added after the page's own has
    // heard it (the page's has then too) and the page has rendered, the height is unchanged.
    await page.evaluate(
      () =>
        new Promise<void>((ok) => {
          const heard = (e: MessageEvent) => {
            if ((e.data as { quotePages?: number } | null)?.quotePages !== 7) return;
            removeEventListener('message', heard);
            requestAnimationFrame(() => requestAnimationFrame(() => ok()));
          };
          addEventListener('message', heard);
          window.postMessage({ quotePages: 7 }, '*');
        }),
    );
    expect(await frame.getAttribute('height')).toBe('1600');

    await page.getByRole('button', { name: 'Preview', exact: true }).click();
    const large = page.getByRole('dialog', { name: `Preview of ${q.number}` });
    await large.getByText('How the PDF will look').waitFor();
    await expect.poll(() => large.locator('iframe').getAttribute('height'), measured).toBe('1600');
    await page.keyboard.press('Escape');
    await large.waitFor({ state: 'detached' });

    await page.getByRole('radio', { name: 'Modern' }).click();
    await expect.poll(() => log.findIndex(([c, a]) => c === 'quote_html' && a.style === 'modern'), wait).toBeGreaterThanOrEqual(0);
    const html = log.findIndex(([c, a]) => c === 'quote_html' && a.style === 'modern');
    const save = log.findIndex(([c]) => c === 'quote_update');
    expect(save === -1 || html < save).toBe(true);
    await expect.poll(async () => (await quotesOf(d.id))[0], wait).toMatchObject({ style: 'modern' });
    await page.close();
  });

  it('copies a product in another currency unchanged and marks its price', async () => {
    const product = (await invoke('product_save', {
      product: { name: 'Hosting EUR', sku: 'HOST-EU', description: 'Yearly', unitPriceCents: 12345, currency: 'EUR', taxBp: 700 },
    })) as Record<string, unknown>;
    const p = await pipeline();
    const d = await createDeal({ title: 'Hosting', stageId: p.stages.Lead.id, currency: 'USD' });
    const page = await sheet(p.id, d.id);
    const { editor } = await newQuote(page);
    await editor.getByRole('button', { name: /^Add line/ }).click();
    await editor.getByRole('button', { name: 'Pick from catalog' }).click();
    const search = page.getByPlaceholder('Search products and services');
    await search.fill('host-eu');
    const item = page.getByRole('option', { name: /Hosting EUR/ });
    const price = item.locator('[data-foreign]');
    expect(await price.getAttribute('class')).toContain('text-warning');
    await pointUntil(page, price, page.getByRole('tooltip').filter({ hasText: 'Priced in EUR' }).first());
    await search.fill('nothing like it');
    await page.getByText('Nothing in the catalog matches. Add products in Settings ▸ Catalog.').waitFor();
    await search.fill('Hosting');
    await item.click();
    expect(await editor.getByRole('textbox', { name: 'Unit price' }).inputValue()).toBe('123.45');
    expect(await editor.getByRole('textbox', { name: 'Tax %' }).inputValue()).toBe('7');
    expect(await editor.getByRole('textbox', { name: 'Description' }).inputValue()).toBe('Hosting EUR\nYearly');
    await expect.poll(async () => (await quotesOf(d.id))[0].lines, wait).toEqual([expect.objectContaining({ unitPriceCents: 12345, taxBp: 700 })]);
    await page.close();
    // Out of the catalogues of the files that run later.
    await invoke('product_save', { product: { ...product, archivedAt: Math.floor(Date.now() / 1000) } });
  });

  it('declining moves the deal to Lost through the reason prompt; accepting offers the win; duplicating opens the copy', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Declined deal', stageId: p.stages.Proposal.id, currency: 'USD' });
    const page = await sheet(p.id, d.id);
    const { editor } = await newQuote(page);
    await editor.getByRole('button', { name: 'Quote actions' }).click();
    const menu = page.getByRole('menu');
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Mark as sent', 'Mark as accepted', 'Mark as declined', 'Duplicate as a new version']);
    await menu.getByRole('menuitem', { name: 'Mark as declined' }).click();
    await editor.waitFor({ state: 'detached' });
    const prompt = page.getByRole('dialog', { name: 'Why was it lost?' });
    await prompt.waitFor();
    await page.keyboard.press('1');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await getDeal(d.id)).stageId, wait).toBe(p.stages.Lost.id);
    expect((await quotesOf(d.id))[0].status).toBe('declined');

    const w = await createDeal({ title: 'Accepted deal', stageId: p.stages.Proposal.id, currency: 'USD' });
    await page.evaluate((x) => (location.hash = `#/pipeline?deal=${x}`), w.id);
    const { editor: ed2, number } = await newQuote(page);
    await ed2.getByRole('button', { name: 'Quote actions' }).click();
    await page.getByRole('menuitem', { name: 'Mark as accepted' }).click();
    const offer = toast(page, `${number} accepted`);
    await offer.getByText('Mark the deal as won?').waitFor();
    // Past the usual four seconds, the offer stays.
    await page.waitForTimeout(5000);
    expect(await offer.count()).toBe(1);
    await offer.getByRole('button', { name: 'Mark as won' }).click();
    await expect.poll(async () => (await getDeal(w.id)).stageId, wait).toBe(p.stages.Won.id);

    await ed2.getByRole('button', { name: 'Quote actions' }).click();
    await page.getByRole('menuitem', { name: 'Duplicate as a new version' }).click();
    await toast(page, 'New version created').waitFor();
    const copy = (await quotesOf(w.id))[0];
    expect(copy.number).not.toBe(number);
    await expect.poll(() => ed2.locator('.dialog-title').textContent(), wait).toBe(copy.number);
    expect(await page.locator('[data-quote-row]').first().getAttribute('data-quote-row')).toBe(copy.number);
    await page.close();
  });

  it('exports by printing in a browser after saving, and mails with the fallback or shows the refusal', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Print me', stageId: p.stages.Lead.id, currency: 'USD' });
    const page = await sheet(p.id, d.id);
    const log = sent(page);
    const { editor, number } = await newQuote(page);
    await editor.getByRole('button', { name: /^Add line/ }).click();
    await page.waitForTimeout(800);
    const before = log.length;
    await editor.getByRole('textbox', { name: 'Notes' }).fill('Thanks!');
    // A price still in its cell when the shortcut comes is saved too.
    await editor.getByRole('textbox', { name: 'Unit price' }).fill('250');
    const popup = page.waitForEvent('popup');
    await editor.getByRole('textbox', { name: 'Unit price' }).press('Control+e');
    await toast(page, 'Print dialog opened').getByText('Choose Save as PDF there. The desktop app saves the PDF directly.').waitFor();
    const cmds = log.slice(before).map(([c]) => c);
    expect(cmds.indexOf('quote_update')).toBeGreaterThanOrEqual(0);
    expect(cmds.indexOf('quote_update')).toBeLessThan(cmds.lastIndexOf('quote_html'));
    expect(await (await popup).title()).toBe(number);
    const saved = (await quotesOf(d.id))[0] as unknown as { notes: string; lines: { unitPriceCents: number }[] };
    expect([saved.notes, saved.lines[0].unitPriceCents]).toEqual(['Thanks!', 25_000]);

    await page.route('**/invoke/quote_email', (r) =>
      r.fulfill({
        contentType: 'application/json',
        body: JSON.stringify({ ok: { how: 'fallback', path: '/tmp/Quotes/Q.pdf', to: 'ann@example.com', subject: `Quote ${number}`, body: 'Hi Ann,\n' } }),
      }),
    );
    await editor.getByRole('button', { name: 'Email' }).click();
    await toast(page, 'Attach the PDF to the draft').getByText("Mail couldn't attach it automatically, so it's selected in Files.").waitFor();
    const opened = await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened);
    expect(opened.at(-1)).toBe(`mailto:ann@example.com?subject=Quote%20${number}&body=Hi%20Ann%2C%0D%0A`);

    await page.unroute('**/invoke/quote_email');
    await page.route('**/invoke/quote_email', (r) =>
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'validation', message: 'No mail program is set up' } }) }),
    );
    await editor.getByRole('button', { name: 'Email' }).click();
    await page.locator('[data-sonner-toast]').filter({ hasText: 'No mail program is set up' }).waitFor();
    expect(await editor.getByText('Preparing the email…').count()).toBe(0);
    await page.close();
  });
});

describe('the Business settings', () => {
  async function open(dialogs: { open?: string } = {}): Promise<Page> {
    const page = await s.newPage();
    page.setDefaultTimeout(30_000);
    await page.addInitScript((d) => {
      (window as unknown as { __qvTestDialogs: unknown }).__qvTestDialogs = { open: async () => d.open ?? null };
    }, dialogs);
    await page.goto(pageUrl('dist/index.html', '#/settings#business'));
    await page.locator('section#business').waitFor();
    return page;
  }
  const stored = async (key: string) => ((await invoke('settings_get')) as Record<string, string>)[key];

  it('reads the tax rate and renewal lead, and falls back to the default accent', async () => {
    await setSetting('accentColor', 'red');
    const page = await open();
    const biz = page.locator('section#business');
    expect(await biz.getByText('Shown on your quotes. Everything stays on this computer.').count()).toBe(1);
    const tax = biz.getByRole('textbox', { name: 'Default tax rate (%)' });
    for (const [typed, want] of [
      ['7,5', '750'],
      ['120', '10000'],
      ['abc', '10000'],
    ]) {
      await tax.fill(typed);
      await tax.press('Enter');
      await expect.poll(() => stored('defaultTaxBp'), wait).toBe(want);
    }
    expect(await tax.inputValue()).toBe('100');

    const renew = biz.getByRole('textbox', { name: 'Renewal reminder' });
    await renew.fill('12.4');
    await renew.press('Enter');
    await expect.poll(() => stored('renewalReminderDays'), wait).toBe('12');
    await renew.fill('-3');
    await renew.press('Enter');
    expect(await renew.inputValue()).toBe('12');
    expect(await stored('renewalReminderDays')).toBe('12');

    expect(await biz.getByLabel('Accent color').inputValue()).toBe('#2563eb');
    expect(await biz.locator('[data-accent-text]').textContent()).toBe('#2563eb');
    const fills = await biz.locator('[data-accent]').evaluateAll((els) => els.map((e) => e.getAttribute('fill')));
    expect(fills).toEqual(['#2563eb', '#2563eb', '#2563eb', '#2563eb']);
    await page.close();
  });

  it('adds a PNG logo through the file dialog and removes it', async () => {
    const png = join(dir, 'logo.png');
    // A 1×1 PNG.
    writeFileSync(png, Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64'));
    const page = await open({ open: png });
    const biz = page.locator('section#business');
    await biz.getByText('No logo').waitFor();
    await biz.getByRole('button', { name: 'Add logo' }).click();
    const img = biz.getByRole('img', { name: 'Logo' });
    await img.waitFor();
    expect(await img.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(await stored('businessLogo')).toBe('logo.png');
    await biz.getByRole('button', { name: 'Remove' }).click();
    await biz.getByText('No logo').waitFor();
    expect(await stored('businessLogo')).toBe('');
    expect(await biz.getByRole('button', { name: 'Add logo' }).count()).toBe(1);
    await page.close();
  });
});
