// Start-up: the main window's bootstrap (fetch and apply, then two frames) at 10k and 100k
// contacts, beside the floor of the same page fetching and parsing the snapshot without
// applying it. Needs `npm run build`, `npm run build:harness` and QV_QUORVANE (a Release build
// of the program).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startBackend, staticServer } from '../e2e/static.mjs';

const web = resolve(import.meta.dirname, '..');
const bin = resolve(process.env.QV_QUORVANE ?? join(web, '../build-bench/src/app/quorvane'));
const sizes = (process.env.QV_BENCH_SIZES ?? '10000,100000').split(',').map(Number);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

const files = await staticServer(web);
const staticUrl = `http://127.0.0.1:${files.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const rows = [];
try {
  for (const n of sizes) {
    const dataDir = mkdtempSync(join(tmpdir(), 'qv-bench-'));
    // Seeded at start (the same generator as dev_seed), so the start-up snapshot holds the data.
    const backend = await startBackend(spawn, bin, dataDir, { QUORVANE_SEED: String(n) });
    try {
      const q = `?backend=http&backendUrl=${encodeURIComponent(backend.url)}`;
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
      rows.push([`bootstrapFetchMs/${n}`, median(app.fetch), median(floor.fetch)]);
      rows.push([`bootstrapTotalMs/${n}`, median(app.total), median(floor.total)]);
    } finally {
      backend.proc.kill('SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    }
  }
} finally {
  await browser.close();
  files.close();
}
console.log(`${'program'.padEnd(10)} ${'benchmark'.padEnd(50)} ${'time'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}  note`);
for (const [name, t, f] of rows) {
  console.log(`${'web'.padEnd(10)} ${name.padEnd(50)} ${ms(t).padStart(10)} ${ms(f).padStart(10)} ${(t / f).toFixed(2).padStart(7)}  median of ${runs}, chromium`);
}
