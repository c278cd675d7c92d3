import { spawn, type ChildProcess } from 'node:child_process';
import { createReadStream, mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve } from 'node:path';
import type { TestProject } from 'vitest/node';

// Starts `quorvane serve` on a free loopback port with a temporary data folder, and a static
// server for the built files on another loopback port.

const web = resolve(import.meta.dirname, '..');
const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

function staticServer(): Promise<Server> {
  const srv = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const top = path.split('/')[1];
    if (top !== 'dist' && top !== 'dist-e2e') {
      res.writeHead(404).end();
      return;
    }
    let file = join(web, path);
    if (!file.startsWith(join(web, top))) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
      statSync(file);
    } catch {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok(srv)));
}

function startBackend(bin: string, dataDir: string): Promise<{ proc: ChildProcess; url: string }> {
  return new Promise((ok, fail) => {
    const proc = spawn(bin, ['serve', '127.0.0.1:0'], {
      env: { ...process.env, QUORVANE_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0' },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    const timer = setTimeout(() => fail(new Error(`backend did not start: ${out}`)), 30_000);
    proc.stdout!.on('data', (b: Buffer) => {
      out += b.toString();
      const m = /Quorvane backend on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ proc, url: m[1] });
      }
    });
    proc.on('exit', (code) => fail(new Error(`backend exited with ${code}: ${out}`)));
  });
}

export default async function setup(project: TestProject) {
  const bin = resolve(web, process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  const dataDir = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  const backend = await startBackend(bin, dataDir);
  const files = await staticServer();
  const addr = files.address() as { port: number };
  project.provide('backendUrl', backend.url);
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
    staticUrl: string;
  }
}
