// Bundle size: the built interface (JavaScript and CSS, gzipped, fonts apart) beside a bare
// React 19 page built with the same configuration.
import { build } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const web = resolve(import.meta.dirname, '..');

function sizes(dir) {
  let js = 0;
  let css = 0;
  let files = 0;
  for (const f of readdirSync(join(dir, 'assets'))) {
    const gz = gzipSync(readFileSync(join(dir, 'assets', f)), { level: 9 }).length;
    if (f.endsWith('.js')) js += gz;
    else if (f.endsWith('.css')) css += gz;
    else continue;
    files++;
  }
  return { js, css, total: js + css, files };
}

const out = mkdtempSync(join(tmpdir(), 'qv-bundle-'));
try {
  const common = { base: './', logLevel: 'silent', plugins: [react(), tailwindcss()] };
  await build({ ...common, root: web, configFile: false, build: { outDir: join(out, 'app'), emptyOutDir: true } });
  await build({
    ...common,
    root: join(web, 'bench/floor'),
    configFile: false,
    build: { outDir: join(out, 'floor'), emptyOutDir: true },
  });
  const app = sizes(join(out, 'app'));
  const floor = sizes(join(out, 'floor'));
  const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
  console.log(`${'program'.padEnd(10)} ${'benchmark'.padEnd(50)} ${'size'.padStart(10)} ${'floor'.padStart(10)} ${'ratio'.padStart(7)}  note`);
  for (const [name, a, f] of [
    ['bundle/js+css', app.total, floor.total],
    ['bundle/js', app.js, floor.js],
    ['bundle/css', app.css, floor.css],
  ]) {
    console.log(
      `${'web'.padEnd(10)} ${name.padEnd(50)} ${kb(a).padStart(10)} ${kb(f).padStart(10)} ${(f ? (a / f).toFixed(2) : '-').padStart(7)}  gzip -9, fonts apart`,
    );
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
