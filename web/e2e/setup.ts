import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import type { TestProject } from 'vitest/node';
import { startBackend, staticServer } from './static.mjs';

// Starts `quorvane serve` on a free loopback port with a temporary data folder, and a static
// server for the built files on another loopback port.

const web = resolve(import.meta.dirname, '..');

export default async function setup(project: TestProject) {
  const bin = resolve(web, process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  const dataDir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  // The assistant's scripted provider: keys in memory, answers from the question's words.
  const backend = await startBackend(spawn, bin, dataDir, { QUORVANE_AI_FAKE: '1' });
  // The program hands its start-up snapshot to the first bootstrap call even after later writes;
  // take it here so every page reads the data the tests wrote.
  await fetch(`${backend.url}/invoke/get_bootstrap_data`, { method: 'POST', headers: { 'X-Quorvane-Token': backend.token }, body: '{}' });
  const files = await staticServer(web);
  const addr = files.address() as { port: number };
  project.provide('backendUrl', backend.url);
  project.provide('backendToken', backend.token);
  project.provide('staticUrl', `http://127.0.0.1:${addr.port}`);
  return async () => {
    backend.proc.kill('SIGTERM');
    await new Promise((ok) => {
      if (backend.proc.exitCode !== null) ok(null);
      else backend.proc.once('exit', ok);
    });
    files.close();
    rmSync(dataDir, { recursive: true, force: true });
  };
}

declare module 'vitest' {
  export interface ProvidedContext {
    backendUrl: string;
    backendToken: string;
    staticUrl: string;
  }
}
