// A streamed assistant answer: 10,000 `ai:delta` events of about six characters (paragraphs,
// lists, citations) fed to `handleAiEvent` at 2,000 a second while the live answer is mounted,
// beside the floor of the same pieces appended to one text node by a bare animation-frame loop.
// Reports frames dropped (gaps over two frames), the longest frame task, store changes against
// frames, and script time. Needs `npm run build:harness`.
import { median, openBrowser, printRows } from './lib.mjs';

const n = Number(process.env.QV_BENCH_DELTAS ?? 10_000);
const rate = Number(process.env.QV_BENCH_RATE ?? 2_000);
const frameMs = 1000 / 60;

// Frame gaps, and per frame the time from the probe's frame callback to the next task: the
// store's flush, React's render, style and layout of that frame.
const probe = () => {
  const m = { gaps: [], tasks: [], on: true };
  window.__m = m;
  let last = performance.now();
  const ch = new MessageChannel();
  let t0 = 0;
  ch.port1.onmessage = () => m.tasks.push(performance.now() - t0);
  const loop = (t) => {
    m.gaps.push(t - last);
    last = t;
    t0 = performance.now();
    ch.port2.postMessage(0);
    if (m.on) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
};

async function measure(browser, url) {
  const page = await browser.newPage({ viewport: { width: 900, height: 700 } });
  await page.goto(url);
  await page.waitForFunction(() => window.qvReady === true);
  await page.waitForTimeout(300);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const script = async () => (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'ScriptDuration').value * 1000;
  await page.evaluate(probe);
  const s0 = await script();
  const run = await page.evaluate(([n, rate]) => window.qvRun(n, rate), [n, rate]);
  const s1 = await script();
  const m = await page.evaluate(() => {
    window.__m.on = false;
    return window.__m;
  });
  await page.close();
  const gaps = m.gaps.slice(1);
  return {
    frames: gaps.length,
    dropped: gaps.filter((g) => g > 2 * frameMs).length,
    longestTask: Math.max(...m.tasks),
    medianTask: median(m.tasks),
    updates: run.updates,
    chars: run.chars,
    scriptMs: s1 - s0,
  };
}

const { browser, staticUrl, close } = await openBrowser();
try {
  const base = `${staticUrl}/dist-e2e/e2e`;
  const live = await measure(browser, `${base}/assistant-stream.html`);
  const floor = await measure(browser, `${base}/floor-stream.html`);
  if (live.chars !== floor.chars) throw new Error(`the pages received different text: ${live.chars} and ${floor.chars} characters`);
  if (live.updates > live.frames) throw new Error(`${live.updates} store changes in ${live.frames} frames`);
  const tag = `${n}@${rate}/s`;
  printRows(
    [
      [`assistant/scriptTime/${tag}`, live.scriptMs, floor.scriptMs, 'script time over the whole feed'],
      [`assistant/longestFrameTask/${tag}`, live.longestTask, floor.longestTask, 'flush, render, style and layout of one frame'],
      [`assistant/medianFrameTask/${tag}`, live.medianTask, floor.medianTask, ''],
    ],
    [
      [`assistant/framesDropped/${tag}`, live.dropped, floor.dropped, `gaps over two frames, of ${live.frames} / ${floor.frames} frames`],
      [`assistant/storeUpdates/${tag}`, live.updates, floor.updates, `text node updates for the floor; frames ${live.frames} / ${floor.frames}`],
    ],
  );
} finally {
  await close();
}
