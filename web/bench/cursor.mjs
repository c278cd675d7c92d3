// Holding j on a record table of 100k rows: script time per move and the longest frame, beside
// the floor of a bare TanStack Virtual list moving one highlighted row. Needs
// `npm run build:harness`.
import { resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { staticServer } from '../e2e/static.mjs';

const web = resolve(import.meta.dirname, '..');
const n = Number(process.env.QV_BENCH_ROWS ?? 100_000);
const moves = Number(process.env.QV_BENCH_MOVES ?? 300);

// Per move: from the key event (capture phase) to the end of its task, after React's render.
const probe = () => {
  const m = { script: [], frames: [], on: true };
  window.__m = m;
  let last = performance.now();
  const loop = (t) => {
    m.frames.push(t - last);
    last = t;
    if (m.on) requestAnimationFrame(loop);
  };
  requestAnimationFrame(loop);
  const ch = new MessageChannel();
  let t0 = 0;
  ch.port1.onmessage = () => m.script.push(performance.now() - t0);
  window.addEventListener(
    'keydown',
    () => {
      t0 = performance.now();
      ch.port2.postMessage(0);
    },
    true,
  );
};

async function measure(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.qvReady === true);
  await page.waitForTimeout(300);
  await page.evaluate(probe);
  // Holding the key: every press after the first repeats.
  for (let i = 0; i < moves; i++) await page.keyboard.down('j');
  await page.keyboard.up('j');
  await page.waitForTimeout(100);
  const m = await page.evaluate(() => {
    window.__m.on = false;
    return window.__m;
  });
  await page.close();
  const sorted = [...m.script].sort((a, b) => a - b);
  return { median: sorted[Math.floor(sorted.length / 2)], longestFrame: Math.max(...m.frames.slice(1)) };
}

const files = await staticServer(web);
const base = `http://127.0.0.1:${files.address().port}/dist-e2e/e2e`;
const browser = await chromium.launch({
  executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
});
try {
  const table = await measure(browser, `${base}/records.html?n=${n}`);
  const floor = await measure(browser, `${base}/floor-cursor.html?n=${n}`);
  const ms = (x) => `${x.toFixed(2)} ms`;
  console.log(`${'program'.padEnd(10)} ${'benchmark'.padEnd(50)} ${'time'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}  note`);
  for (const [name, t, f, note] of [
    [`cursor/scriptPerMove/${n}`, table.median, floor.median, `median of ${moves} held-j moves`],
    [`cursor/longestFrame/${n}`, table.longestFrame, floor.longestFrame, 'longest frame while holding j'],
  ]) {
    console.log(`${'web'.padEnd(10)} ${name.padEnd(50)} ${ms(t).padStart(10)} ${ms(f).padStart(10)} ${(t / f).toFixed(2).padStart(7)}  ${note}`);
  }
} finally {
  await browser.close();
  files.close();
}
