// Start-up: the main window's bootstrap (fetch and apply, then two frames) at 10k and 100k
// contacts, beside the floor of the same page fetching and parsing the snapshot without
// applying it. Needs `npm run build`, `npm run build:harness` and QV_QUORVANE (a Release build
// of the program).
import { rmSync } from 'node:fs';
import { backendQuery, median, openBrowser, printRows, seeded, start, stop } from './lib.mjs';

const sizes = (process.env.QV_BENCH_SIZES ?? '10000,100000').split(',').map(Number);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);

const { browser, staticUrl, close } = await openBrowser();
const rows = [];
try {
  for (const n of sizes) {
    // Seeded, then started again so that the start-up snapshot holds the data.
    const { dataDir } = await seeded('bootstrap', n);
    const backend = await start(dataDir);
    try {
      const q = backendQuery(backend);
      const app = { fetch: [], total: [] };
      const floor = { fetch: [], total: [] };
      for (let i = 0; i < runs; i++) {
        const page = await browser.newPage();
        await page.goto(`${staticUrl}/dist/index.html${q}`);
        await page.waitForFunction(() => window.__perf?.bootstrapTotalMs !== undefined, null, { timeout: 120_000 });
        const perf = await page.evaluate(() => window.__perf);
        if (perf.bootstrapRows !== n) throw new Error(`expected ${n} contacts, page had ${perf.bootstrapRows}`);
        app.fetch.push(perf.bootstrapFetchMs);
        app.total.push(perf.bootstrapTotalMs);
        await page.close();
        const fp = await browser.newPage();
        await fp.goto(`${staticUrl}/dist-e2e/e2e/harness.html${q}`);
        await fp.waitForFunction(() => window.qvReady === true);
        const [f, t] = await fp.evaluate((base) => window.qv.floorBootstrap(base), backend.url);
        floor.fetch.push(f);
        floor.total.push(t);
        await fp.close();
      }
      rows.push([`bootstrapFetchMs/${n}`, median(app.fetch), median(floor.fetch), `median of ${runs}, chromium`]);
      rows.push([`bootstrapTotalMs/${n}`, median(app.total), median(floor.total), `median of ${runs}, chromium`]);
    } finally {
      await stop(backend);
      rmSync(dataDir, { recursive: true, force: true });
    }
  }
} finally {
  await close();
}
printRows(rows);
