import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend. Each file has a backend and a data
// folder of its own (e2e/backend.ts) and launches its own browser; the files share one static
// server, so files may run side by side (QV_E2E_WORKERS). By default they run one at a time: with
// two or more at once the quote's large preview was seen to keep a one-page height and a board
// card's Backspace to go unheard, races not yet mended.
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
  },
});
