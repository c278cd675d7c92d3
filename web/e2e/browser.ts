import { chromium, type Browser, type BrowserContext, type Locator, type Page, type Request } from 'playwright-core';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, expect, inject, type TestContext } from 'vitest';
import { fileBackendToken, fileBackendUrl } from './backend';
import { chromiumArgs, chromiumPath } from './chromium';
import { startBackend } from './static.mjs';

// Debian's chromium (e2e/chromium.ts), started once for the whole run by e2e/setup.ts; each
// session is a fresh context of its own (no cookies or storage from another file).

// The backend of this test file (e2e/backend.ts) and the token it takes.
export const backendUrl = () => fileBackendUrl();
export const backendToken = () => fileBackendToken();
export const staticUrl = () => inject('staticUrl');

/** The product page (or a test page) in http mode against the test backend. */
export function pageUrl(path = 'dist/index.html', hash = '', extra = ''): string {
  return `${staticUrl()}/${path}?backend=http&backendUrl=${encodeURIComponent(backendUrl())}&token=${encodeURIComponent(backendToken())}${extra}${hash}`;
}

export interface Session {
  browser: Browser;
  context: BrowserContext;
  requests: string[];
  newPage(): Promise<Page>;
  close(): Promise<void>;
}

// The open contexts of this file, and when each request still unanswered was sent: a test that
// timed out says what its pages showed and waited for (reportPages).
const contexts = new Set<BrowserContext>();
const pending = new Map<Request, number>();

/**
 * A context of its own on the shared chromium; with `own`, on a chromium of its own, for a test
 * whose traffic would stall the other files' pages.
 */
export async function launch(opts: { own?: boolean } = {}): Promise<Session> {
  // Connected, not launched: closing the session drops its contexts, the browser stays for the next file.
  const browser = opts.own ? await chromium.launch({ executablePath: chromiumPath(), headless: true, args: chromiumArgs }) : await chromium.connect(inject('browserWs'));
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  contexts.add(context);
  context.on('close', () => contexts.delete(context));
  const requests: string[] = [];
  context.on('request', (r) => {
    requests.push(r.url());
    pending.set(r, Date.now());
  });
  context.on('requestfinished', (r) => pending.delete(r));
  context.on('requestfailed', (r) => pending.delete(r));
  // A page whose script threw shows nothing a test waits for: its error says why.
  context.on('page', (p) => {
    p.on('pageerror', (e) => console.error(`page error on ${p.url()}: ${e.stack ?? e.message}`));
    p.on('console', (m) => m.type() === 'error' && console.error(`page console error: ${m.text()}`));
    p.on('crash', () => console.error(`page crashed: ${p.url()}`));
  });
  return {
    browser,
    context,
    requests,
    newPage: () => context.newPage(),
    async close() {
      await browser.close();
    },
  };
}

/**
 * After a failed test, prints what each page still open shows (its route, its text, what role
 * queries cannot see, the focus) and the requests it still waits for, before anything closes
 * them: a screen that never reached its state on a loaded machine otherwise leaves only the
 * locator that timed out. Files that close their pages in afterEach call it first; for the
 * others the hook below does.
 */
export async function reportPages(ctx: TestContext): Promise<void> {
  if (ctx.task.result?.state !== 'fail') return;
  const now = Date.now();
  for (const context of contexts) {
    for (const p of context.pages()) {
      const route = p.url().replace(/\?[^#]*/, '');
      // What a role query cannot see (hidden from assistive technology: a modal's doing), what
      // stands over the page, and where the focus is, beside the visible text.
      const text = await Promise.race([
        p
          .evaluate(() => {
            const name = (e: Element | null) =>
              e
                ? `<${e.tagName.toLowerCase()}${e.getAttribute('role') ? ` role=${e.getAttribute('role')}` : ''}${e.getAttribute('aria-label') ? ` "${e.getAttribute('aria-label')}"` : ''}>`
                : 'none';
            const hidden = [...document.querySelectorAll('[aria-hidden="true"], [inert]')]
              .filter((e) => (e.textContent ?? '').trim() !== '' && !e.parentElement?.closest('[aria-hidden="true"], [inert]'))
              .map((e) => `${name(e)} "${(e.textContent ?? '').trim().slice(0, 60)}"`);
            const over = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"], [role="tooltip"]')].map(
              (e) => `${name(e)}${e.getAttribute('aria-modal') === 'true' ? ' modal' : ''}`,
            );
            return [
              `hidden from a role query: ${hidden.slice(0, 8).join(', ') || 'nothing'}`,
              `dialogs, menus: ${over.join(', ') || 'none'}`,
              `focus: ${name(document.activeElement)}`,
              `shows: ${(document.body?.innerText ?? '(no body)').replace(/\s+/g, ' ').slice(0, 2000)}`,
            ].join('\n  ');
          })
          .catch((e: Error) => `(could not read: ${e.message})`),
        new Promise<string>((ok) => setTimeout(() => ok('(the page did not answer in 5 s)'), 5000)),
      ]);
      // A service worker's request has no frame.
      const ofPage = (r: Request) => {
        try {
          return r.frame().page() === p;
        } catch {
          return false;
        }
      };
      const waiting = [...pending].filter(([r]) => ofPage(r)).map(([r, at]) => `${r.method()} ${r.url().replace(/\?.*/, '')} (${Math.round((now - at) / 1000)} s)`);
      console.error(`open page ${route}\n  waiting for: ${waiting.join(', ') || 'nothing'}\n  ${text}`);
    }
  }
}
afterEach(reportPages);

/** Runs a command against the test backend from outside the page, as another client would. */
export async function invoke(command: string, args: unknown = {}): Promise<unknown> {
  const res = await fetch(`${backendUrl()}/invoke/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': backendToken() },
    body: JSON.stringify(args),
  });
  const env = (await res.json()) as { ok?: unknown; err?: { message: string } };
  if (env.err) throw new Error(`${command}: ${env.err.message}`);
  return env.ok ?? null;
}

/** A `quorvane serve` of a test file's own, on a new data folder, for files whose data would crowd the shared one. */
export interface OwnBackend {
  url: string;
  token: string;
  dataDir: string;
  call(command: string, args?: unknown): Promise<unknown>;
  stop(): Promise<void>;
}

export async function ownBackend(name: string): Promise<OwnBackend> {
  const dataDir = mkdtempSync(join(tmpdir(), `qv-e2e-${name}-`));
  const bin = resolve(import.meta.dirname, '..', process.env.QV_QUORVANE ?? '../build/src/app/quorvane');
  const b = await startBackend(spawn, bin, dataDir);
  const call = async (command: string, args: unknown = {}) => {
    const res = await fetch(`${b.url}/invoke/${command}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': b.token },
      body: JSON.stringify(args),
    });
    const env = (await res.json()) as { ok?: unknown; err?: { message: string } };
    if (env.err) throw new Error(`${command}: ${env.err.message}`);
    return env.ok ?? null;
  };
  // The start-up snapshot goes to the first bootstrap call: taken here, so pages read what the test wrote.
  await call('get_bootstrap_data');
  return {
    url: b.url,
    token: b.token,
    dataDir,
    call,
    async stop() {
      b.proc.kill('SIGTERM');
      await new Promise((ok) => (b.proc.exitCode !== null ? ok(null) : b.proc.once('exit', ok)));
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/**
 * Points at `target` until `shown` appears. A tooltip opens on a pointer move over its trigger:
 * one drawn again under a resting pointer (data arriving late, a dialog still moving in on a
 * loaded machine) gets none, so the pointer leaves and comes back.
 */
export async function pointUntil(page: Page, target: Locator, shown: Locator): Promise<void> {
  await expect
    .poll(
      async () => {
        await page.mouse.move(0, 0);
        await target.hover({ force: true });
        return shown.waitFor({ timeout: 3000 }).then(
          () => true,
          () => false,
        );
      },
      { timeout: 30_000 },
    )
    .toBe(true);
}

/** Bodies of the commands the page sent, by name, from now on. */
export function sent(page: Page, command: string): Record<string, unknown>[] {
  const out: Record<string, unknown>[] = [];
  page.on('request', (r) => {
    if (r.url().endsWith(`/invoke/${command}`)) out.push(JSON.parse(r.postData() ?? '{}'));
  });
  return out;
}
