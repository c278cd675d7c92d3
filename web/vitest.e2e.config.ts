import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend. Each file has a backend and a data
// folder of its own (e2e/backend.ts) and launches its own browser; the files share one static
// server, so files run side by side: one per two cores this process may use (a file keeps a
// browser and a sanitized backend busy), at least one. QV_E2E_WORKERS sets the number.
const set = Number.parseInt(process.env.QV_E2E_WORKERS ?? '', 10);
const workers = Number.isInteger(set) && set > 0 ? set : Math.max(1, Math.floor(availableParallelism() / 2));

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
