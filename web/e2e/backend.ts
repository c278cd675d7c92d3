import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll } from 'vitest';
import { startBackend } from './static.mjs';

// Every test file gets a `quorvane serve` of its own on a new data folder (vitest runs this
// before each file, vitest.e2e.config.ts), so no file reads what another left behind and files
// can run at the same time.

let current: { url: string; token: string; stop(): Promise<void> } | null = null;

/** The base URL of this test file's backend. */
export function fileBackendUrl(): string {
  if (!current) throw new Error("the test file's backend is not running (e2e/backend.ts)");
  return current.url;
}

/** The token this test file's backend takes. */
export function fileBackendToken(): string {
  if (!current) throw new Error("the test file's backend is not running (e2e/backend.ts)");
  return current.token;
}

beforeAll(async () => {
  const bin = resolve(import.meta.dirname, '..', process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  const dataDir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  try {
    // The assistant's scripted provider: keys in memory, answers from the question's words.
    const b = await startBackend(spawn, bin, dataDir, { QUORVANE_AI_FAKE: '1' });
    current = {
      url: b.url,
      token: b.token,
      async stop() {
        if (b.proc.exitCode === null && b.proc.signalCode === null) {
          const gone = new Promise((ok) => b.proc.once('exit', ok));
          b.proc.kill('SIGTERM');
          await gone;
        }
        rmSync(dataDir, { recursive: true, force: true });
      },
    };
    // The program hands its start-up snapshot to the first bootstrap call even after later
    // writes; take it here so every page reads the data the tests wrote.
    await fetch(`${b.url}/invoke/get_bootstrap_data`, { method: 'POST', headers: { 'X-Quorvane-Token': b.token }, body: '{}' });
  } catch (e) {
    await current?.stop();
    rmSync(dataDir, { recursive: true, force: true });
    throw e;
  }
}, 120_000);

afterAll(async () => {
  await current?.stop();
  current = null;
});
