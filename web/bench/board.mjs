// The pipeline board. First paint at 20,000 deals (dev_seed with 100,000 contacts): from
// navigation to the first card and to __perf.bootstrapTotalMs, beside the floor of the same
// page fetching and parsing the snapshot without rendering. Then the frame time while a card is
// dragged across 10 columns of 300 deals, beside the floor of the same pointer path over the
// same board without a drag. Needs `npm run build`, `npm run build:harness` and QV_QUORVANE (a
// Release build of the program).
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startBackend, staticServer } from '../e2e/static.mjs';

const web = resolve(import.meta.dirname, '..');
const bin = resolve(process.env.QV_QUORVANE ?? join(web, '../build-bench/src/app/quorvane'));
const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);
const perColumn = Number(process.env.QV_BENCH_COLUMN ?? 300);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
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

// Records when the first card is in the document, measured from navigation start.
const firstCardProbe = () => {
  new MutationObserver((_, obs) => {
    if (document.querySelector('[data-deal-id]')) {
      window.__firstCardMs = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

const frameProbe = () => {
  const m = { frames: [], on: true };
  window.__m = m;
  let last = performance.now();
  const loop = (t) => {
    m.frames.push(t - last);
    last = t;
    if (m.on) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
};

const files = await staticServer(web);
const staticUrl = `http://127.0.0.1:${files.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
const rows = [];
const dataDir = mkdtempSync(join(tmpdir(), 'qv-bench-board-'));
try {
  // Seeded, then 10 columns of 300 deals in a pipeline of their own, then started again so
  // that the start-up snapshot holds everything.
  const seeder = await startBackend(spawn, bin, dataDir);
  let dragPipeline;
  try {
    await call(seeder.url, 'dev_seed', { n: contacts });
    dragPipeline = (await call(seeder.url, 'pipeline_save', { input: { name: 'Drag bench', template: 'sales' } })).id;
    for (let i = 0; i < 4; i++) await call(seeder.url, 'stage_create', { pipelineId: dragPipeline, name: `Extra ${i + 1}`, kind: 'open' });
    const stages = (await call(seeder.url, 'stages_list')).filter((s) => s.pipelineId === dragPipeline);
    for (const s of stages) {
      for (let i = 0; i < perColumn; i += 50) {
        await Promise.all(
          Array.from({ length: Math.min(50, perColumn - i) }, (_, j) =>
            call(seeder.url, 'deal_create', { input: { title: `Bench ${s.id}-${i + j}`, stageId: s.id, valueCents: 1000 * (j + 1), ...(s.kind === 'lost' ? { lostReasonId: 1 } : {}) } }),
          ),
        );
      }
    }
  } finally {
    await stop(seeder);
  }
  const backend = await startBackend(spawn, bin, dataDir);
  try {
    const q = `?backend=http&backendUrl=${encodeURIComponent(backend.url)}`;
    const boot = await call(backend.url, 'get_bootstrap_data');
    const defaultPipeline = boot.pipelines.find((p) => p.isDefault).id;
    const onBoard = new Set(boot.stages.filter((s) => s.pipelineId === defaultPipeline).map((s) => s.id));
    const dealCount = boot.deals.filter((d) => onBoard.has(d.stageId)).length;

    const app = { card: [], total: [] };
    const floor = [];
    for (let i = 0; i < runs; i++) {
      const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
      await page.addInitScript(firstCardProbe);
      await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), defaultPipeline);
      await page.goto(`${staticUrl}/dist/index.html${q}#/pipeline`);
      await page.waitForFunction(() => window.__firstCardMs !== undefined && window.__perf?.bootstrapTotalMs !== undefined, null, { timeout: 120_000 });
      const [card, total] = await page.evaluate(() => [window.__firstCardMs, window.__perf.bootstrapTotalMs]);
      app.card.push(card);
      app.total.push(total);
      await page.close();
      const fp = await browser.newPage();
      await fp.goto(`${staticUrl}/dist-e2e/e2e/harness.html${q}`);
      await fp.waitForFunction(() => window.qvReady === true);
      // From navigation start, like the first card: the snapshot fetched, parsed and two frames.
      floor.push(await fp.evaluate(async (base) => (await window.qv.floorBootstrap(base), performance.now()), backend.url));
      await fp.close();
    }
    rows.push([`boardFirstCardMs/${dealCount}`, median(app.card), median(floor), `median of ${runs}, navigation start`]);
    rows.push([`boardBootstrapTotalMs/${dealCount}`, median(app.total), median(floor), `median of ${runs}`]);

    // Dragging the first card of the first column across all ten, in small steps.
    const drag = { frames: [] };
    const hover = { frames: [] };
    for (const [mode, into] of [
      ['drag', drag],
      ['hover', hover],
    ]) {
      const page = await browser.newPage({ viewport: { width: 3300, height: 1000 } });
      await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), dragPipeline);
      await page.goto(`${staticUrl}/dist/index.html${q}#/pipeline`);
      await page.locator('[data-deal-id]').first().waitFor({ timeout: 120_000 });
      await page.waitForTimeout(500);
      const cols = await page.locator('[data-column]').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      const box = await page.locator('[data-deal-id]').first().boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      if (mode === 'drag') await page.mouse.down();
      await page.evaluate(frameProbe);
      const last = cols[cols.length - 1];
      await page.mouse.move(last.x + last.width / 2, box.y + 200, { steps: 400 });
      const m = await page.evaluate(() => {
        window.__m.on = false;
        return window.__m;
      });
      if (mode === 'drag') await page.keyboard.press('Escape');
      into.frames = m.frames.slice(1);
      await page.close();
    }
    rows.push([`boardDragFrameMs/10x${perColumn} (median)`, median(drag.frames), median(hover.frames), 'rAF intervals; floor: the same path hovering']);
    rows.push([`boardDragFrameMs/10x${perColumn} (p95)`, pct(drag.frames, 0.95), pct(hover.frames, 0.95), '']);
    rows.push([`boardDragFrameMs/10x${perColumn} (max)`, Math.max(...drag.frames), Math.max(...hover.frames), '']);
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
