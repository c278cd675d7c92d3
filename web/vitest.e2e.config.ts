import { defineConfig } from 'vitest/config';
import { e2eWorkers } from './e2e/workers';

// Screens in Debian's chromium against the real backend: each worker has a backend of its own
// (its own data folder) and the files share one static server; a file launches its own browser.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/setup.ts'],
    pool: 'forks',
    maxWorkers: e2eWorkers(),
    // The backend runs with sanitizers and may share two cores with the browser.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
