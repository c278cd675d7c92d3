// The deals list at 20,000 deals (dev_seed with 100,000 contacts). From navigation to the first
// rows with the whole first page (2,000) loaded, and from an edit of one deal's value in the
// sheet to its row showing the new value, with the rows re-rendered by that edit (counted
// through `window.__rowRenders`). Each beside the floor of the raw `records_query` plus
// `deals_by_ids` calls made from a page. Needs `npm run build`, `npm run build:harness` and
// QV_QUORVANE (a Release build of the program).
import { call, median, onSeeded, printRows, seeded } from './lib.mjs';

const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 3);

// The moment the deals grid first holds its whole page.
const loadedProbe = () => {
  new MutationObserver((_, obs) => {
    const g = document.querySelector('[role="grid"][aria-label="Deals"]');
    if (g && g.getAttribute('aria-rowcount') === '2001' && g.querySelector('[data-row-id]')) {
      window.__loadedMs = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true, attributes: true });
};

// The list's two calls, as the page makes them, timed from a page of the same origin.
const rawCalls = async (base) => {
  const post = (command, args) =>
    fetch(`${base}/invoke/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 'bench-token' }, body: JSON.stringify(args) }).then(async (r) => JSON.parse(await r.text()).ok);
  const t0 = performance.now();
  const found = await post('records_query', { entity: 'deal', spec: { filters: [], sort: [], search: null }, limit: 2000 });
  await post('deals_by_ids', { ids: found.ids });
  return performance.now() - t0;
};

// Types a new value into the open sheet and waits for the row to show it.
const editValue = async ([id, text, shown]) => {
  const input = document.querySelector('[role="dialog"][aria-label="Deal"] input[aria-label="Value"]');
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
  input.focus();
  set.call(input, text);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  window.__rowRenders = { n: 0 };
  const t0 = performance.now();
  input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  for (;;) {
    await new Promise((ok) => requestAnimationFrame(ok));
    if (document.querySelector(`[data-row-id="${id}"]`)?.textContent?.includes(shown)) return performance.now() - t0;
  }
};

const rows = [];
const counts = [];
const { dataDir } = await seeded('deals', contacts);
await onSeeded(dataDir, async ({ browser, staticUrl, backend, q }) => {
  await call(backend.url, 'get_bootstrap_data');
  const total = (await call(backend.url, 'records_query', { entity: 'deal', spec: { filters: [], sort: [], search: null }, limit: 1 })).total;

  const app = { loaded: [], edit: [], renders: [] };
  const floor = { loaded: [], edit: [] };
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(loadedProbe);
    await page.goto(`${staticUrl}/dist/index.html${q}#/deals`);
    await page.waitForFunction(() => window.__loadedMs !== undefined, null, { timeout: 120_000 });
    app.loaded.push(await page.evaluate(() => window.__loadedMs));
    floor.loaded.push(await page.evaluate(rawCalls, backend.url));

    const id = Number(await page.locator('[data-row-id]').first().getAttribute('data-row-id'));
    await page.evaluate((d) => (location.hash = `#/deals?deal=${d}`), id);
    await page.locator('[role="dialog"][aria-label="Deal"] input[aria-label="Value"]').waitFor();
    await page.waitForTimeout(500);
    const value = 700_000 + i;
    app.edit.push(await page.evaluate(editValue, [id, String(value), value.toLocaleString('en-US')]));
    await page.waitForTimeout(500);
    app.renders.push(await page.evaluate(() => window.__rowRenders.n));
    floor.edit.push(await page.evaluate(rawCalls, backend.url));
    await page.close();
  }
  rows.push([`dealsFirstPageMs/${total}`, median(app.loaded), median(floor.loaded), `median of ${runs}; navigation start to 2,000 rows; floor: the two raw calls`]);
  rows.push([`dealsEditToRowMs/${total}`, median(app.edit), median(floor.edit), 'value committed in the sheet to its row updated; floor: the two raw calls']);
  counts.push(['dealsRowsRenderedByOneEdit', Math.max(...app.renders), 1, 'rows rendered (max of runs); floor: the one row that changed']);
});
printRows(rows, counts);
