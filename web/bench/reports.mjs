// The reports screen and dashboard tiles at scale (dev_seed with 500,000 contacts, about 100k
// deals). From a click on "Reports" in the sidebar to the Pipeline chart's bars painted, and from
// a click on "Win rate" (by month, all time) to its bars, each beside the floor of the same
// report_run round trip with JSON.parse in the page. Then eight dashboard tiles refreshed after
// a window focus, beside their eight report_run calls issued together. Needs `npm run build` and
// QV_QUORVANE (a Release build of the program).
import { call, median, onSeeded, printRows, seeded } from './lib.mjs';

const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 500_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);

// Counts report_run answers as they arrive, so a refresh can be timed to its last answer.
const fetchProbe = () => {
  const orig = window.fetch;
  window.__answers = [];
  window.fetch = async (...a) => {
    const res = await orig(...a);
    if (String(a[0]).endsWith('/invoke/report_run')) window.__answers.push(performance.now());
    return res;
  };
};

/** Resolves after two frames: what was committed before has been painted. */
const painted = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(performance.now()))));

/** In the page: clicks `selector`, then waits until `done` holds and the frame is painted. */
async function timeClick(page, selector, doneSelector) {
  return page.evaluate(
    async ([sel, done]) => {
      const t0 = performance.now();
      document.querySelector(sel).click();
      await new Promise((ok) => {
        const check = () => (document.querySelector(done) ? ok() : requestAnimationFrame(check));
        check();
      });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return performance.now() - t0;
    },
    [selector, doneSelector],
  );
}

/** In the page: `n` report_run round trips issued together, each answer parsed. */
async function floorRuns(page, base, requests) {
  return page.evaluate(
    async ([url, reqs]) => {
      const t0 = performance.now();
      await Promise.all(
        reqs.map(async (r) => JSON.parse(await (await fetch(`${url}/invoke/report_run`, { method: 'POST', headers: { 'X-Quorvane-Token': 'bench-token' }, body: JSON.stringify(r) })).text())),
      );
      return performance.now() - t0;
    },
    [base, requests],
  );
}

const { dataDir, extra: dashboardId } = await seeded('reports', contacts, async (url) => {
  const tiles = [
    ['kpi', { metric: 'open_pipeline', chart: 'number' }],
    ['kpi', { metric: 'weighted_forecast', chart: 'number' }],
    ['kpi', { metric: 'win_rate_quarter', chart: 'number' }],
    ['kpi', { metric: 'overdue_followups', chart: 'number' }],
    ['pipeline', { chart: 'bar', groupBy: 'stage' }],
    ['win_rate', { chart: 'bar', groupBy: 'month', range: 'last_12_months' }],
    ['lost_reasons', { chart: 'bar', groupBy: 'reason', range: 'last_90' }],
    ['activity', { chart: 'bar', range: 'last_90' }],
  ].map(([report, config], i) => ({ report, config, x: (i % 4) * 3, y: Math.floor(i / 4) * 4, w: 3, h: 4 }));
  return (await call(url, 'dashboard_save', { dashboard: { name: 'Bench', position: 1, tiles } })).id;
});
const rows = [];
await onSeeded(dataDir, async ({ browser, staticUrl, backend, q }) => {
  const deals = (await call(backend.url, 'get_bootstrap_data')).deals.length;
  const dashboards = await call(backend.url, 'dashboard_list');
  const bench = dashboards.find((d) => d.id === dashboardId);
  const tileRequests = bench.tiles.map((t) => ({ report: t.report, config: { ...t.config, from: null, to: null } }));

  const open = { app: [], floor: [] };
  const winRate = { app: [], floor: [] };
  const tilesRefresh = { app: [], floor: [] };
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await page.addInitScript(() => localStorage.setItem('quorvane.reports', JSON.stringify({ report: 'pipeline', range: 'all' })));
    await page.goto(`${staticUrl}/dist/index.html${q}#/today`);
    await page.locator('nav[aria-label="Sidebar"] a[href="#/reports"]').waitFor({ timeout: 300_000 });
    await page.waitForFunction(() => window.__perf?.bootstrapTotalMs !== undefined, null, { timeout: 300_000 });
    open.app.push(await timeClick(page, 'nav[aria-label="Sidebar"] a[href="#/reports"]', '[data-testid="report-chart"] .recharts-bar-rectangle path'));
    open.floor.push(await floorRuns(page, backend.url, [{ report: 'pipeline', config: { groupBy: 'stage' } }]));
    await page.waitForTimeout(300);
    const winButton = await page.evaluateHandle(() => [...document.querySelectorAll('nav[aria-label="Reports"] button')].find((b) => b.textContent === 'Win rate'));
    await winButton.evaluate((b) => b.setAttribute('data-bench', 'win'));
    winRate.app.push(await timeClick(page, '[data-bench="win"]', 'table[aria-label="Win rate table"]'));
    winRate.floor.push(await floorRuns(page, backend.url, [{ report: 'win_rate', config: { groupBy: 'month' } }]));
    await page.close();

    const dash = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
    await dash.addInitScript(fetchProbe);
    await dash.addInitScript((id) => localStorage.setItem('quorvane.dashboard', String(id)), dashboardId);
    await dash.goto(`${staticUrl}/dist/index.html${q}#/dashboards`);
    await dash.waitForFunction((n) => window.__answers?.length >= n, tileRequests.length, { timeout: 300_000 });
    await dash.waitForTimeout(500);
    tilesRefresh.app.push(
      await dash.evaluate(async (n) => {
        const t0 = performance.now();
        window.__answers = [];
        window.dispatchEvent(new Event('focus'));
        await new Promise((ok) => {
          const check = () => (window.__answers.length >= n ? ok() : requestAnimationFrame(check));
          check();
        });
        await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
        return performance.now() - t0;
      }, tileRequests.length),
    );
    tilesRefresh.floor.push(await floorRuns(dash, backend.url, tileRequests));
    await dash.close();
  }
  rows.push([`reportsOpenPipelineBarsMs/${deals}`, median(open.app), median(open.floor), `median of ${runs}; floor: the report_run round trip`]);
  rows.push([`reportsWinRateAllTimeBarsMs/${deals}`, median(winRate.app), median(winRate.floor), `median of ${runs}; floor: the report_run round trip`]);
  rows.push([`dashboardFocusRefreshMs/8 tiles`, median(tilesRefresh.app), median(tilesRefresh.floor), `median of ${runs}; floor: 8 report_run calls together`]);
});
printRows(rows);
