import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend. Each file has a backend and a data
// folder of its own (e2e/backend.ts) and a context of its own on one shared chromium
// (e2e/setup.ts), so files run side by side. One file mostly waits (on a page, on the sanitized
// backend) and keeps about half a core busy: six files took 388 s one at a time and 234 s two at
// a time on four cores. One at a time on up to three cores, two on four to seven, three from
// eight (the cores this process may run on, so `taskset` counts); QV_E2E_WORKERS sets it.
const set = Number.parseInt(process.env.QV_E2E_WORKERS ?? '', 10);
const cores = availableParallelism();
const workers = Number.isInteger(set) && set > 0 ? set : cores >= 8 ? 3 : cores >= 4 ? 2 : 1;

export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/setup.ts'],
    setupFiles: ['e2e/backend.ts'],
    pool: 'forks',
    maxWorkers: workers,
    // The backend runs with sanitizers and may share two cores with the browser.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Polls wait for a state the page reaches after a backend answer; a loaded machine may take
    // well over vitest's default second to get there.
    expect: { poll: { timeout: 15_000 } },
  },
});
