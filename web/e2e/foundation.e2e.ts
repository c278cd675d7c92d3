import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

const loopback = /^(https?:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?\/|data:|blob:)/;

async function harness(): Promise<Page> {
  const page = await s.newPage();
  await page.goto(pageUrl('dist-e2e/e2e/harness.html'));
  await page.waitForFunction(() => (window as unknown as { qvReady?: boolean }).qvReady === true);
  return page;
}

describe('the page', () => {
  it('is one English document titled "Quorvane" with an SVG and a PNG icon, asking nothing of other hosts', async () => {
    const page = await s.newPage();
    await page.goto(pageUrl());
    await page.waitForLoadState('networkidle');
    expect(await page.title()).toBe('Quorvane');
    expect(await page.getAttribute('html', 'lang')).toBe('en');
    expect(await page.locator('#root').count()).toBe(1);
    const icons = await page.$$eval('link[rel="icon"]', (ls) => ls.map((l) => [l.getAttribute('type'), (l as HTMLLinkElement).href]));
    expect(icons.map((i) => i[0])).toEqual(['image/svg+xml', 'image/png']);
    for (const [, href] of icons) expect((await page.request.get(href!)).status()).toBe(200);
    // Fonts are bundled: both families load from the page's own server.
    const loaded = await page.evaluate(async () => [
      (await document.fonts.load('13px "Inter Variable"')).length,
      (await document.fonts.load('500 20px "Red Hat Display Variable"')).length,
    ]);
    expect(loaded).toEqual([1, 1]);
    expect(s.requests.some((u) => u.endsWith('.woff2'))).toBe(true);
    const foreign = s.requests.filter((u) => !loopback.test(u));
    expect(foreign).toEqual([]);
    await page.close();
  });

  it('has the stored dark theme before any module runs', async () => {
    const page = await s.newPage();
    await page.addInitScript(() => localStorage.setItem('quorvane.theme', 'dark'));
    // No script module may load: only the pre-paint script can have set the class.
    await page.route(/\.(js|tsx?)(\?|$)/, (r) => r.abort());
    await page.goto(pageUrl());
    expect(await page.evaluate(() => document.documentElement.className)).toBe('dark');
    await page.close();
  });

  it.each([
    ['light', false],
    ['system', false],
    ['garbage', false],
  ])('stored %s leaves a light-preferring system light', async (stored, dark) => {
    const page = await s.newPage();
    await page.emulateMedia({ colorScheme: 'light' });
    await page.addInitScript((v) => localStorage.setItem('quorvane.theme', v), stored);
    await page.route(/\.(js|tsx?)(\?|$)/, (r) => r.abort());
    await page.goto(pageUrl());
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(dark);
    await page.close();
  });

  it('follows a dark system when nothing is stored', async () => {
    const page = await s.newPage();
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.addInitScript(() => localStorage.removeItem('quorvane.theme'));
    await page.route(/\.(js|tsx?)(\?|$)/, (r) => r.abort());
    await page.goto(pageUrl());
    expect(await page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
    await page.close();
  });
});

describe('theme switching', () => {
  it('animates colours for 220 ms when switched, not when applied without animation', async () => {
    const page = await harness();
    const cls = () => page.evaluate(() => document.documentElement.className);
    await page.evaluate(() => (window as any).qv.applyTheme('dark'));
    expect(await cls()).toContain('theme-transition');
    expect(await cls()).toContain('dark');
    expect(await page.evaluate(() => localStorage.getItem('quorvane.theme'))).toBe('dark');
    await page.waitForTimeout(300);
    expect(await cls()).toBe('dark');
    await page.evaluate(() => (window as any).qv.applyTheme('light', false));
    expect(await cls()).toBe('');
    await page.close();
  });
});

describe('events over http', () => {
  it('two subscriptions share one stream; removing one keeps the other', async () => {
    const page = await harness();
    const streams = () => s.requests.filter((u) => new URL(u).pathname === '/events').length;
    const before = streams();
    await page.evaluate(async () => {
      const w = window as any;
      w.got = { a: 0, b: 0 };
      w.offA = await w.qv.onEvent('views:counts', () => w.got.a++);
      await w.qv.onEvent('views:counts', () => w.got.b++);
    });
    // Wait for the stream to open, then make the backend send an event.
    await page.waitForTimeout(300);
    expect(streams() - before).toBe(1);
    await invoke('contact_create', { input: { name: 'Event One' } });
    await page.waitForFunction(() => (window as any).got.a === 1 && (window as any).got.b === 1);
    await page.evaluate(() => (window as any).offA());
    await invoke('contact_create', { input: { name: 'Event Two' } });
    await page.waitForFunction(() => (window as any).got.b === 2);
    expect(await page.evaluate(() => (window as any).got)).toEqual({ a: 1, b: 2 });
    expect(streams() - before).toBe(1);
    await page.close();
  });

  it('a command of the page reaches the backend and a failure arrives as an ApiError', async () => {
    const page = await harness();
    const r = await page.evaluate(async () => {
      const w = window as any;
      const boot = await w.qv.api.bootstrap();
      const err = await w.qv.api.dealGet(987654).catch((e: any) => [e instanceof w.qv.ApiError, e.code, e.message]);
      return [Array.isArray(boot.contacts), err];
    });
    expect(r).toEqual([true, [true, 'not_found', 'deal not found']]);
    await page.close();
  });
});

describe('toasts', () => {
  it('show bottom right, at most 3 at once', async () => {
    const page = await harness();
    await page.evaluate(() => {
      const w = window as any;
      for (let i = 1; i <= 5; i++) w.qv.showError(new w.qv.ApiError('validation', `problem ${i}`));
    });
    const list = page.locator('[data-sonner-toaster]');
    await expect.poll(() => list.getAttribute('data-y-position')).toBe('bottom');
    expect(await list.getAttribute('data-x-position')).toBe('right');
    await expect.poll(() => page.locator('[data-sonner-toast][data-visible="true"]').count()).toBe(3);
    expect(await page.locator('[data-sonner-toast][data-visible="true"]').allInnerTexts()).toEqual(['Problem 5', 'Problem 4', 'Problem 3']);
    await page.close();
  });

  it('close after 4 s', async () => {
    const page = await harness();
    await page.evaluate(() => {
      const w = window as any;
      w.qv.showError(new w.qv.ApiError('not_found', 'deal not found'));
    });
    const toast = page.getByText('This deal no longer exists');
    await expect.poll(() => toast.isVisible()).toBe(true);
    expect(await page.getByText('It may have been deleted. Undo with Ctrl+Z if you just did.').isVisible()).toBe(true);
    const shown = Date.now();
    await expect.poll(() => toast.count(), { timeout: 8_000, interval: 100 }).toBe(0);
    const lasted = Date.now() - shown;
    expect(lasted).toBeGreaterThan(3_500);
    expect(lasted).toBeLessThan(6_000);
    await page.close();
  });
});
