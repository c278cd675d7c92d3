// What the browser benchmarks share: the program and browser they drive, seeding a data folder,
// calling commands and printing rows beside their floors.
import { spawn } from 'node:child_process';
import { request } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import { startBackend, staticServer } from '../e2e/static.mjs';

export const web = resolve(import.meta.dirname, '..');
export const bin = resolve(process.env.QV_QUORVANE ?? join(web, '../build-bench/src/app/quorvane'));

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
export const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];
export const ms = (x) => `${x.toFixed(1)} ms`;

// node:http rather than fetch: seeding half a million contacts outlasts fetch's header time-out.
export function call(url, command, args = {}) {
  return new Promise((ok, fail) => {
    const req = request(`${url}/invoke/${command}`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': 'bench-token' } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const env = JSON.parse(Buffer.concat(chunks).toString('utf8'));
        if (env.err) fail(new Error(`${command}: ${env.err.message}`));
        else ok(env.ok ?? null);
      });
      res.on('error', fail);
    });
    req.on('error', fail);
    req.end(JSON.stringify(args));
  });
}

// Every benchmark backend takes this token (the pages' own requests send it as written).
export const benchToken = 'bench-token';
export const start = (dataDir) => startBackend(spawn, bin, dataDir, { QUORVANE_SERVE_TOKEN: benchToken });

export async function stop(b) {
  b.proc.kill('SIGTERM');
  await new Promise((ok) => (b.proc.exitCode !== null ? ok() : b.proc.once('exit', ok)));
}

/**
 * A new data folder seeded with `n` contacts by dev_seed, then `more(url)` for what a benchmark
 * adds. The seeding program is stopped afterwards so that the next start's snapshot holds it all.
 */
export async function seeded(name, n, more) {
  const dataDir = mkdtempSync(join(tmpdir(), `qv-bench-${name}-`));
  const seeder = await start(dataDir);
  try {
    await call(seeder.url, 'dev_seed', { n });
    const extra = more ? await more(seeder.url) : undefined;
    return { dataDir, extra };
  } finally {
    await stop(seeder);
  }
}

/** The built files on a loopback port and a headless chromium. */
export async function openBrowser() {
  const files = await staticServer(web);
  const staticUrl = `http://127.0.0.1:${files.address().port}`;
  const browser = await chromium.launch({
    executablePath: process.env.QV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  return {
    browser,
    staticUrl,
    close: async () => {
      await browser.close();
      files.close();
    },
  };
}

/** The page query that points the interface at a running backend. */
export const backendQuery = (b) => `?backend=http&backendUrl=${encodeURIComponent(b.url)}&token=${b.token}`;

/**
 * Runs `body({ browser, staticUrl, backend, q })` against the program started on a seeded data
 * folder; the program, the browser and the folder are gone afterwards, whatever happened.
 */
export async function onSeeded(dataDir, body) {
  const { browser, staticUrl, close } = await openBrowser();
  try {
    const backend = await start(dataDir);
    try {
      return await body({ browser, staticUrl, backend, q: backendQuery(backend) });
    } finally {
      await stop(backend);
    }
  } finally {
    await close();
    rmSync(dataDir, { recursive: true, force: true });
  }
}

/** Rows of [name, time, floor, note] in milliseconds; `counts` the same with plain numbers. */
export function printRows(rows, counts = []) {
  console.log(`${'program'.padEnd(10)} ${'benchmark'.padEnd(50)} ${'time'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}  note`);
  const line = (name, t, f, note, show) =>
    console.log(`${'web'.padEnd(10)} ${name.padEnd(50)} ${show(t).padStart(10)} ${show(f).padStart(10)} ${(t / f).toFixed(2).padStart(7)}  ${note ?? ''}`);
  for (const [name, t, f, note] of rows) line(name, t, f, note, ms);
  for (const [name, c, f, note] of counts) line(name, c, f, note, String);
}
