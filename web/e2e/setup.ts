import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { TestProject } from 'vitest/node';
import { startBackend, staticServer } from './static.mjs';
import { e2eWorkers } from './workers';

// Starts one `quorvane serve` per worker, each on a free loopback port with a temporary data
// folder, and a static server for the built files on another loopback port.

const web = resolve(import.meta.dirname, '..');

export default async function setup(project: TestProject) {
  const bin = resolve(web, process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  const started: { proc: ChildProcess; dataDir: string }[] = [];
  const stop = async () => {
    await Promise.all(
      started.map(async ({ proc, dataDir }) => {
        if (proc.exitCode === null && proc.signalCode === null) {
          const gone = new Promise((ok) => proc.once('exit', ok));
          proc.kill('SIGTERM');
          await gone;
        }
        rmSync(dataDir, { recursive: true, force: true });
      }),
    );
  };
  const urls: string[] = [];
  try {
    for (let i = 0; i < e2eWorkers(); i++) {
      const dataDir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
      // The assistant's scripted provider: keys in memory, answers from the question's words.
      const backend = await startBackend(spawn, bin, dataDir, { QUORVANE_AI_FAKE: '1' });
      started.push({ proc: backend.proc, dataDir });
      // The program hands its start-up snapshot to the first bootstrap call even after later
      // writes; take it here so every page reads the data the tests wrote.
      await fetch(`${backend.url}/invoke/get_bootstrap_data`, { method: 'POST', body: '{}' });
      urls.push(backend.url);
    }
  } catch (e) {
    await stop();
    throw e;
  }
  const files = await staticServer(web);
  const addr = files.address() as { port: number };
  project.provide('backendUrls', urls);
  project.provide('staticUrl', `http://127.0.0.1:${addr.port}`);
  return async () => {
    await stop();
    files.close();
  };
}

declare module 'vitest' {
  export interface ProvidedContext {
    backendUrls: string[];
    staticUrl: string;
  }
}
