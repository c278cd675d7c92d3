import { randomBytes } from 'node:crypto';
import { createReadStream, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join } from 'node:path';

// A static file server on a free loopback port for the built folders `dist` and `dist-e2e`.

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export function staticServer(web) {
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
    // Vite names built assets by their content: the browser may keep them, and a page loaded again
    // in the same session reuses the compiled scripts instead of a second of CPU each time.
    const cache = path.includes('/assets/') ? { 'Cache-Control': 'max-age=31536000, immutable' } : {};
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream', ...cache });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => srv.listen(0, '127.0.0.1', () => ok(srv)));
}

/**
 * Starts `quorvane serve 127.0.0.1:0` with its data in `dataDir`; resolves with the process, its base URL and
 * the token every request must carry (header `X-Quorvane-Token`, or `token` in the query of `/events`, `/localfile`
 * and the page address).
 */
export function startBackend(spawn, bin, dataDir, env = {}) {
  const token = env.QUORVANE_SERVE_TOKEN ?? randomBytes(32).toString('base64url');
  return new Promise((ok, fail) => {
    const proc = spawn(bin, ['serve', '127.0.0.1:0'], {
      env: { ...process.env, QUORVANE_DATA_DIR: dataDir, ASAN_OPTIONS: 'detect_leaks=0', ...env, QUORVANE_SERVE_TOKEN: token },
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    const timer = setTimeout(() => fail(new Error(`backend did not start: ${out}`)), 60_000);
    proc.stdout.on('data', (b) => {
      out += b.toString();
      const m = /Quorvane backend on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        ok({ proc, url: m[1], token });
      }
    });
    proc.on('exit', (code) => fail(new Error(`backend exited with ${code}: ${out}`)));
  });
}
