import { resolve } from 'node:path';
import type { TestProject } from 'vitest/node';
import { staticServer } from './static.mjs';

// One static server for the built files on a free loopback port, shared by every file; each file
// starts a backend of its own (e2e/backend.ts).

const web = resolve(import.meta.dirname, '..');

export default async function setup(project: TestProject) {
  const files = await staticServer(web);
  const addr = files.address() as { port: number };
  project.provide('staticUrl', `http://127.0.0.1:${addr.port}`);
  return async () => {
    files.close();
  };
}

declare module 'vitest' {
  export interface ProvidedContext {
    staticUrl: string;
  }
}
