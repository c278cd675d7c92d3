import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend. Each file has a backend and a data
// folder of its own (e2e/backend.ts) and launches its own browser; the files share one static
// server. One file at a time unless QV_E2E_WORKERS says more: the sanitized backends keep the cores
// busy, so side by side the suite took as long (667 s with three files on six cores, 718 s one at a
// time on CI) and more tests met a loaded machine.
const set = Number.parseInt(process.env.QV_E2E_WORKERS ?? '', 10);
const workers = Number.isInteger(set) && set > 0 ? set : 1;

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
