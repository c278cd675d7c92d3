// The pipeline board. First paint at 20,000 deals (dev_seed with 100,000 contacts): from
// navigation to the first card and to __perf.bootstrapTotalMs, beside the floor of the same
// page fetching and parsing the snapshot without rendering. Then the frame time while a card is
// dragged across 10 columns of 300 deals, beside the floor of the same pointer path over the
// same board without a drag. "Show 200 more" in a column of thousands, beside 200 plain boxes.
// Needs `npm run build`, `npm run build:harness` and QV_QUORVANE (a
// Release build of the program).
import { call, median, onSeeded, pct, printRows, seeded } from './lib.mjs';

const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);
const perColumn = Number(process.env.QV_BENCH_COLUMN ?? 300);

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

const { dataDir, extra: dragPipeline } = await seeded('board', contacts, async (url) => {
  // 10 columns of 300 deals in a pipeline of their own.
  const id = (await call(url, 'pipeline_save', { input: { name: 'Drag bench', template: 'sales' } })).id;
  for (let i = 0; i < 4; i++) await call(url, 'stage_create', { pipelineId: id, name: `Extra ${i + 1}`, kind: 'open' });
  const stages = (await call(url, 'stages_list')).filter((s) => s.pipelineId === id);
  for (const s of stages) {
    for (let i = 0; i < perColumn; i += 50) {
      await Promise.all(
        Array.from({ length: Math.min(50, perColumn - i) }, (_, j) =>
          call(url, 'deal_create', { input: { title: `Bench ${s.id}-${i + j}`, stageId: s.id, valueCents: 1000 * (j + 1), ...(s.kind === 'lost' ? { lostReasonId: 1 } : {}) } }),
        ),
      );
    }
  }
  return id;
});
const rows = [];
await onSeeded(dataDir, async ({ browser, staticUrl, backend, q }) => {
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

  // "Show 200 more" in the first column: from the click to the frame after the 200 added cards
  // are in; the floor appends 200 plain boxes of the same cards' text to the same column.
  const more = { app: [], floor: [] };
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1600, height: 900 } });
    await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), defaultPipeline);
    await page.goto(`${staticUrl}/dist/index.html${q}#/pipeline`);
    await page.getByRole('button', { name: /^Show 200 more/ }).first().waitFor({ timeout: 120_000 });
    await page.waitForTimeout(500);
    more.app.push(
      await page.evaluate(async () => {
        const col = document.querySelector('[data-column]');
        const button = [...col.querySelectorAll('button')].find((b) => b.textContent.startsWith('Show 200 more'));
        const n = col.querySelectorAll('[data-deal-id]').length;
        const t0 = performance.now();
        button.click();
        while (col.querySelectorAll('[data-deal-id]').length < n + 200) await new Promise((ok) => requestAnimationFrame(ok));
        await new Promise((ok) => requestAnimationFrame(ok));
        return performance.now() - t0;
      }),
    );
    more.floor.push(
      await page.evaluate(async () => {
        const col = document.querySelector('[data-column]');
        const list = col.querySelector('[data-column-list]');
        const texts = [...col.querySelectorAll('[data-deal-id]')].slice(-200).map((c) => c.innerText);
        const t0 = performance.now();
        for (const t of texts) {
          const d = document.createElement('div');
          d.className = 'flex w-full flex-col gap-1.5 rounded-lg border border-border bg-card p-2.5';
          d.innerText = t;
          list.append(d);
        }
        await new Promise((ok) => requestAnimationFrame(ok));
        await new Promise((ok) => requestAnimationFrame(ok));
        return performance.now() - t0;
      }),
    );
    await page.close();
  }
  rows.push([`boardShowMoreMs/200 cards`, median(more.app), median(more.floor), `median of ${runs}; floor: 200 plain boxes of the same text`]);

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
});
printRows(rows);
