import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend. Each file has a backend and a data
// folder of its own (e2e/backend.ts) and launches its own browser; the files share one static
// server. A file keeps about two cores busy (the browser, the sanitized backend), and the quote
// preview's layout was seen to race on a machine kept full: files run one per four cores;
// QV_E2E_WORKERS sets the number.
const set = Number.parseInt(process.env.QV_E2E_WORKERS ?? '', 10);
const workers = Number.isInteger(set) && set > 0 ? set : Math.max(1, Math.floor(availableParallelism() / 4));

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
  },
});
