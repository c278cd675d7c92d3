// The contacts list at 100,000 contacts (dev_seed). From navigation to the first rows, and the
// frame times while scrolling 100 screens, beside the floor of a page that fetches and parses the
// snapshot and shows the same names in a bare TanStack Virtual list. Typing a search until the
// rows change, beside the raw `contacts_search` call. The rows re-rendered by one
// `scores:changed` naming one shown contact (counted through `window.__rowRenders`), beside the
// one row that changed. Needs `npm run build`, `npm run build:harness`, QV_QUORVANE (a Release
// build of the program) and the sqlite3 shell.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startBackend, staticServer } from '../e2e/static.mjs';

const web = resolve(import.meta.dirname, '..');
const bin = resolve(process.env.QV_QUORVANE ?? join(web, '../build-bench/src/app/quorvane'));
const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

async function call(url, command, args = {}) {
  const env = await (await fetch(`${url}/invoke/${command}`, { method: 'POST', body: JSON.stringify(args) })).json();
  if (env.err) throw new Error(`${command}: ${env.err.message}`);
  return env.ok ?? null;
}

async function stop(b) {
  b.proc.kill('SIGTERM');
  await new Promise((ok) => (b.proc.exitCode !== null ? ok() : b.proc.once('exit', ok)));
}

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

const files = await staticServer(web);
const staticUrl = `http://127.0.0.1:${files.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const rows = [];
const counts = [];
const dataDir = mkdtempSync(join(tmpdir(), 'qv-bench-contacts-'));
try {
  const seeder = await startBackend(spawn, bin, dataDir);
  try {
    await call(seeder.url, 'dev_seed', { n: contacts });
  } finally {
    await stop(seeder);
  }
  const backend = await startBackend(spawn, bin, dataDir);
  try {
    const q = `?backend=http&backendUrl=${encodeURIComponent(backend.url)}`;
    const boot = await call(backend.url, 'get_bootstrap_data');
    const n = boot.contacts.length;
    const word = boot.contacts[Math.floor(n / 2)].name.split(' ').at(-1);

    const app = { first: [], frames: [], search: [] };
    const floor = { first: [], frames: [], search: [] };
    for (let i = 0; i < runs; i++) {
      const page = await browser.newPage({ viewport: { width: 1600, height: 1000 } });
      await page.addInitScript(firstRowProbe);
      await page.goto(`${staticUrl}/dist/index.html${q}#/contacts`);
      await page.waitForFunction(() => window.__firstRowMs !== undefined, null, { timeout: 120_000 });
      app.first.push(await page.evaluate(() => window.__firstRowMs));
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
            const r = await fetch(`${base}/invoke/contacts_search`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ query: { query: w, limit: 5000 } }) });
            JSON.parse(await r.text());
            return performance.now() - t0;
          },
          [backend.url, word],
        ),
      );
      await fp.close();
    }
    rows.push([`contactsFirstRowMs/${n}`, median(app.first), median(floor.first), `median of ${runs}, navigation start`]);
    rows.push([`contactsScrollFrameMs/100 screens (median)`, median(app.frames), median(floor.frames), 'rAF intervals']);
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
  } finally {
    await stop(backend);
  }
} finally {
  await browser.close();
  files.close();
  rmSync(dataDir, { recursive: true, force: true });
}
console.log(`${'program'.padEnd(10)} ${'benchmark'.padEnd(50)} ${'time'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}  note`);
for (const [name, t, f, note] of rows) {
  console.log(`${'web'.padEnd(10)} ${name.padEnd(50)} ${ms(t).padStart(10)} ${ms(f).padStart(10)} ${(t / f).toFixed(2).padStart(7)}  ${note}`);
}
for (const [name, c, f, note] of counts) {
  console.log(`${'web'.padEnd(10)} ${name.padEnd(50)} ${String(c).padStart(10)} ${String(f).padStart(10)} ${(c / f).toFixed(2).padStart(7)}  ${note}`);
}
