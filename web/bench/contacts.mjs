// The contacts list at 100,000 contacts (dev_seed). From navigation to the first rows, and the
// frame times while scrolling 100 screens, beside the floor of a page that fetches and parses the
// snapshot and shows the same names in a bare TanStack Virtual list. Typing a search until the
// rows change, beside the raw `contacts_search` call. The rows re-rendered by one
// `scores:changed` naming one shown contact (counted through `window.__rowRenders`), beside the
// one row that changed. Needs `npm run build`, `npm run build:harness`, QV_QUORVANE (a Release
// build of the program) and the sqlite3 shell.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { call, median, onSeeded, pct, printRows, seeded } from './lib.mjs';

const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 3);

const firstRowProbe = () => {
  new MutationObserver((_, obs) => {
    if (document.querySelector('[data-row-id]')) {
      window.__firstRowMs = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

// 100 screens, one per frame; answers the rAF intervals.
const scroll = async (selector) => {
  const el = document.querySelector(selector);
  const frames = [];
  let last = performance.now();
  for (let i = 0; i < 100; i++) {
    el.scrollTop += el.clientHeight;
    const t = await new Promise((ok) => requestAnimationFrame(ok));
    frames.push(t - last);
    last = t;
  }
  return frames;
};

const { dataDir } = await seeded('contacts', contacts);
const rows = [];
const counts = [];
await onSeeded(dataDir, async ({ browser, staticUrl, backend, q }) => {
  const boot = await call(backend.url, 'get_bootstrap_data');
  const n = boot.contacts.length;
  const word = boot.contacts[Math.floor(n / 2)].name.split(' ').at(-1);

  const app = { first: [], frames: [], search: [], paint: [] };
  const floor = { first: [], frames: [], search: [] };
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(firstRowProbe);
    await page.goto(`${staticUrl}/dist/index.html${q}#/contacts`);
    await page.waitForFunction(() => window.__firstRowMs !== undefined, null, { timeout: 120_000 });
    app.first.push(await page.evaluate(() => window.__firstRowMs));
    app.paint.push(await page.evaluate(() => performance.getEntriesByName('first-paint')[0]?.startTime ?? NaN));
    await page.waitForTimeout(300);
    app.frames.push(...(await page.evaluate(scroll, '[data-testid="record-table-body"]')).slice(1));
    // From the typed text to the grid holding the answer's rows.
    app.search.push(
      await page.evaluate(async (w) => {
        const input = document.querySelector('input[aria-label="Search contacts"]');
        const grid = document.querySelector('[role="grid"][aria-label="Contacts"]');
        const before = grid.getAttribute('aria-rowcount');
        const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
        const t0 = performance.now();
        set.call(input, w);
        input.dispatchEvent(new Event('input', { bubbles: true }));
        for (;;) {
          await new Promise((ok) => requestAnimationFrame(ok));
          const g = document.querySelector('[role="grid"][aria-label="Contacts"]');
          if (g && g.getAttribute('aria-rowcount') !== before) return performance.now() - t0;
        }
      }, word),
    );
    await page.close();

    const fp = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await fp.addInitScript(firstRowProbe);
    await fp.goto(`${staticUrl}/dist-e2e/e2e/floor-contacts.html${q}`);
    await fp.waitForFunction(() => window.__firstRowMs !== undefined, null, { timeout: 120_000 });
    floor.first.push(await fp.evaluate(() => window.__firstRowMs));
    await fp.waitForTimeout(300);
    floor.frames.push(...(await fp.evaluate(scroll, '[data-testid="floor-body"]')).slice(1));
    floor.search.push(
      await fp.evaluate(
        async ([base, w]) => {
          const t0 = performance.now();
          const r = await fetch(`${base}/invoke/contacts_search`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 'bench-token' }, body: JSON.stringify({ query: { query: w, limit: 5000 } }) });
          JSON.parse(await r.text());
          return performance.now() - t0;
        },
        [backend.url, word],
      ),
    );
    await fp.close();
  }
  rows.push([`contactsFirstRowMs/${n}`, median(app.first), median(floor.first), `median of ${runs}, navigation start`]);
  rows.push([`firstPaintMs/${n}`, median(app.paint), 500, 'the first paint of the page; floor: the 500 ms target']);
  rows.push([`contactsScrollFrameMs/100 screens (median)`, median(app.frames), median(floor.frames), 'rAF intervals']);
  rows.push([`contactsScrollFrameMs/100 screens (p95)`, pct(app.frames, 0.95), pct(floor.frames, 0.95), '']);
  rows.push([`contactsScrollFrameMs/100 screens (max)`, Math.max(...app.frames), Math.max(...floor.frames), '']);
  rows.push([`contactsSearchMs/"${word}"`, median(app.search), median(floor.search), 'floor: the raw contacts_search call']);

  // One shown contact's stored score is moved aside, so the recompute names only it.
  const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
  await page.goto(`${staticUrl}/dist/index.html${q}#/contacts`);
  await page.locator('[data-row-id]').first().waitFor({ timeout: 120_000 });
  await page.waitForTimeout(500);
  const id = Number(await page.locator('[data-row-id]').first().getAttribute('data-row-id'));
  await page.evaluate(() => (window.__rowRenders = { n: 0 }));
  execFileSync('sqlite3', [join(dataDir, 'crm.db'), `PRAGMA busy_timeout = 5000; UPDATE contacts SET score = score + 7 WHERE id = ${id};`]);
  await call(backend.url, 'scores_recompute');
  await page.waitForFunction(() => window.__rowRenders.n > 0, null, { timeout: 30_000 });
  await page.waitForTimeout(500);
  counts.push(['contactsRowsRenderedByOneScore', await page.evaluate(() => window.__rowRenders.n), 1, 'rows rendered; floor: the one row that changed']);
  await page.close();
});
printRows(rows, counts);
