import { resolve } from 'node:path';
import type { TestProject } from 'vitest/node';
import { chromium } from 'playwright-core';
import { chromiumArgs, chromiumPath } from './chromium';
import { staticServer } from './static.mjs';

// One static server for the built files on a free loopback port and one chromium, shared by every
// file; each file starts a backend of its own (e2e/backend.ts) and opens a fresh browser context
// (e2e/browser.ts): starting chromium took a few seconds a file on a loaded machine.

const web = resolve(import.meta.dirname, '..');

export default async function setup(project: TestProject) {
  const files = await staticServer(web);
  const addr = files.address() as { port: number };
  project.provide('staticUrl', `http://127.0.0.1:${addr.port}`);
  const browser = await chromium.launchServer({ executablePath: chromiumPath(), headless: true, args: chromiumArgs });
  project.provide('browserWs', browser.wsEndpoint());
  return async () => {
    await browser.close();
    files.close();
  };
}

declare module 'vitest' {
  export interface ProvidedContext {
    staticUrl: string;
    browserWs: string;
  }
}
