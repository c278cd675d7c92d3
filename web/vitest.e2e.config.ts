import { defineConfig } from 'vitest/config';

// Screens in Debian's chromium against the real backend: one backend and one static server for
// the whole run, files one after another (each launches its own browser).
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    globalSetup: ['e2e/setup.ts'],
    fileParallelism: false,
    // The backend runs with sanitizers and may share two cores with the browser.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
