import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { startBackend } from './static.mjs';
import { launch, staticUrl, type Session } from './browser';

// The contacts list at 10,000 seeded contacts, on a backend of its own so the other files keep
// their small data.

let s: Session;
let backend: { proc: ReturnType<typeof spawn>; url: string; token: string };
let dataDir: string;

async function call(command: string, args: unknown = {}): Promise<unknown> {
  const res = await fetch(`${backend.url}/invoke/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': backend.token },
    body: JSON.stringify(args),
  });
  const env = (await res.json()) as { ok?: unknown; err?: { message: string } };
  if (env.err) throw new Error(`${command}: ${env.err.message}`);
  return env.ok ?? null;
}

beforeAll(async () => {
  dataDir = mkdtempSync(join(tmpdir(), 'qv-e2e-large-'));
  const bin = resolve(import.meta.dirname, '..', process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  backend = await startBackend(spawn, bin, dataDir);
  await call('dev_seed', { n: 10_000 });
  // The start-up snapshot goes to the first bootstrap call: take it before the page asks.
  await call('get_bootstrap_data');
  s = await launch();
}, 180_000);

afterAll(async () => {
  await s?.close();
  backend?.proc.kill('SIGTERM');
  await new Promise((ok) => (backend.proc.exitCode !== null ? ok(null) : backend.proc.once('exit', ok)));
  rmSync(dataDir, { recursive: true, force: true });
});

it('shows 10,000 contacts with only the visible rows in the page, and batches the custom values per frame', async () => {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  const values: string[][] = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/invoke/records_values')) values.push((JSON.parse(r.postData() ?? '{}') as { keys: string[] }).keys);
  });
  await page.goto(`${staticUrl()}/dist/index.html?backend=http&backendUrl=${encodeURIComponent(backend.url)}&token=${backend.token}#/contacts`);
  await page.getByText('10,000 contacts').waitFor({ timeout: 60_000 });
  const body = page.getByTestId('record-table-body');
  await body.locator('[role=row]').first().waitFor();
  const visible = Math.ceil((await body.evaluate((e) => e.clientHeight)) / 40);
  expect(await body.locator('[role=row]').count()).toBeLessThanOrEqual(visible + 32);
  const defs = (await call('field_def_list')) as { entity: string; key: string; showInList: boolean; archivedAt: number | null }[];
  const shown = defs.filter((d) => d.entity === 'contact' && d.showInList && !d.archivedAt).map((d) => d.key);
  expect(shown.length).toBeGreaterThan(0);
  await expect.poll(() => values.length).toBeGreaterThan(0);
  await page.waitForTimeout(500);
  // Every cell of the first screen asked at once: one call for all the shown fields and rows.
  expect(values.length).toBe(1);
  expect([...values[0]].sort()).toEqual([...shown].sort());
  const first = values.length;
  await body.evaluate((e) => e.scrollBy(0, 4000));
  await expect.poll(() => values.length).toBeGreaterThan(first);
  expect(values.length).toBeLessThanOrEqual(first + 2);
  await page.close();
}, 120_000);

it('cuts a search at 5,000 rows and says so', async () => {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.goto(`${staticUrl()}/dist/index.html?backend=http&backendUrl=${encodeURIComponent(backend.url)}&token=${backend.token}#/contacts`);
  await page.getByText('10,000 contacts').waitFor({ timeout: 60_000 });
  const { total } = (await call('contacts_search', { query: { query: 'example', limit: 1 } })) as { total: number };
  expect(total).toBeGreaterThan(5_000);
  await page.getByRole('textbox', { name: 'Search contacts' }).fill('example');
  const totalText = new Intl.NumberFormat('en-US').format(total);
  await page.getByText(new RegExp(`first 5,000 of ${totalText} matches$`)).waitFor({ timeout: 30_000 });
  expect(await page.getByRole('grid', { name: 'Contacts' }).getAttribute('aria-rowcount')).toBe('5001');
  await page.close();
}, 120_000);
