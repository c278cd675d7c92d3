// Today and the command palette at 100,000 contacts (dev_seed). Today: from navigation to its
// content (the open value by stage) beside the floor of the same page fetching and parsing the
// snapshot; one follow-up completed to the header's count changed beside the completion command
// alone, called from a page. The palette: a typed text to its first contact result (p50, p95 over
// 20 texts) beside the raw `contacts_search` {limit 8} called from the page. Needs `npm run build`,
// `npm run build:harness` and QV_QUORVANE (a Release build of the program).
import { call, median, onSeeded, pct, printRows, seeded } from './lib.mjs';

const contacts = Number(process.env.QV_BENCH_CONTACTS ?? 100_000);
const runs = Number(process.env.QV_BENCH_RUNS ?? 5);
const texts = 20;

const contentProbe = () => {
  new MutationObserver((_, obs) => {
    if (document.querySelector('section[aria-label$=" value by stage"]')) {
      window.__todayMs = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
};

// Resolves with the time from now until `test()` holds after a DOM change.
const until = (test) =>
  new Promise((ok) => {
    const t0 = performance.now();
    new MutationObserver((_, obs) => {
      if (test()) {
        obs.disconnect();
        ok(performance.now() - t0);
      }
    }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
  });

const { dataDir, extra: due } = await seeded('today', contacts, async (url) => {
  // Follow-ups due today, one per run, on the first contacts.
  const boot = await call(url, 'get_bootstrap_data');
  const at = Math.floor(Date.now() / 1000) - 60;
  const out = [];
  for (let i = 0; i < runs; i++) out.push((await call(url, 'followup_create', { input: { contactId: boot.contacts[i].id, note: `Bench due ${i}`, dueAt: at } })).id);
  return out;
});
const rows = [];
await onSeeded(dataDir, async ({ browser, staticUrl, backend, q }) => {
  const boot = await call(backend.url, 'get_bootstrap_data');
  const nav = [];
  const floor = [];
  const complete = [];
  const completeFloor = [];
  for (let i = 0; i < runs; i++) {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    await page.addInitScript(contentProbe);
    await page.goto(`${staticUrl}/dist/index.html${q}#/today`);
    await page.waitForFunction(() => window.__todayMs !== undefined, null, { timeout: 120_000 });
    nav.push(await page.evaluate(() => window.__todayMs));
    // One due follow-up completed: the click to the header's new count.
    const row = page.getByRole('row', { name: `Bench due ${i}`, exact: true });
    await row.hover();
    const before = await page.locator('header div.text-xs').first().textContent();
    const waiting = page.evaluate(
      ([untilText, was]) => new Function('return ' + untilText)()(() => document.querySelector('header div.text-xs')?.textContent !== was),
      [until.toString(), before],
    );
    await row.getByRole('checkbox', { name: 'Complete (E)' }).click();
    complete.push(await waiting);
    await page.close();

    const fp = await browser.newPage();
    await fp.goto(`${staticUrl}/dist-e2e/e2e/harness.html${q}`);
    await fp.waitForFunction(() => window.qvReady === true);
    floor.push(await fp.evaluate(async (base) => (await window.qv.floorBootstrap(base), performance.now()), backend.url));
    completeFloor.push(
      await fp.evaluate(async ([base, id]) => {
        const t0 = performance.now();
        const res = await fetch(`${base}/invoke/followup_complete`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 'bench-token' }, body: JSON.stringify({ id, done: false }) });
        JSON.parse(await res.text());
        return performance.now() - t0;
      }, [backend.url, due[i]]),
    );
    await fp.close();
  }
  rows.push([`todayContentMs/${boot.contacts.length}`, median(nav), median(floor), `median of ${runs}, navigation start; floor: snapshot fetched, parsed, two frames`]);
  rows.push([`todayCompleteMs/${boot.contacts.length}`, median(complete), median(completeFloor), `median of ${runs}, click to new count; floor: the command from a page`]);

  // The palette: each text typed into the empty input to its first contact result.
  const words = [...new Set(boot.contacts.filter((_, i) => i % 997 === 0).map((c) => c.name.slice(0, 4).toLowerCase()))].slice(0, texts);
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
  await page.goto(`${staticUrl}/dist/index.html${q}#/today`);
  await page.getByRole('main', { name: 'Today' }).waitFor({ timeout: 120_000 });
  await page.keyboard.press('Control+k');
  const input = page.getByPlaceholder('Search or type a command');
  await input.waitFor();
  const typed = [];
  const raw = [];
  for (const w of words) {
    await input.fill('');
    await page.waitForFunction(() => !document.querySelector('[cmdk-item][data-value^="c-"]'));
    const waiting = page.evaluate(
      (untilText) => new Function('return ' + untilText)()(() => !!document.querySelector('[cmdk-item][data-value^="c-"]')),
      until.toString(),
    );
    await input.fill(w);
    typed.push(await waiting);
    raw.push(
      await page.evaluate(async ([base, text]) => {
        const t0 = performance.now();
        const res = await fetch(`${base}/invoke/contacts_search`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 'bench-token' }, body: JSON.stringify({ query: { query: text, limit: 8 } }) });
        JSON.parse(await res.text());
        return performance.now() - t0;
      }, [backend.url, w]),
    );
  }
  await page.close();
  rows.push([`paletteContactsMs/${boot.contacts.length} (p50)`, median(typed), median(raw), `${words.length} texts; floor: raw contacts_search {limit 8} from the page`]);
  rows.push([`paletteContactsMs/${boot.contacts.length} (p95)`, pct(typed, 0.95), pct(raw, 0.95), '']);
});
printRows(rows);
