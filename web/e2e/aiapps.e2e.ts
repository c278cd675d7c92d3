import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, staticUrl, type Session } from './browser';

// "Connect AI apps" in Settings against the real backend: mcp_info names the quorvane-mcp built
// beside the program under test.

let s: Session;
beforeAll(async () => {
  s = await launch();
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: staticUrl() });
});
afterAll(async () => {
  await s.close();
});

type Info = { path: string; ready: boolean; claudeDesktop: string; claudeCode: string; tools: { name: string; description: string }[] };
const settings = async () => (await invoke('settings_get')) as Record<string, string>;
const set = (key: string, value: string) => invoke('settings_set', { key, value });

async function open(prepare?: (page: Page) => Promise<unknown>): Promise<Page> {
  const page = await s.newPage();
  await prepare?.(page);
  await page.goto(pageUrl('dist/index.html', '#/settings#ai-apps'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  await page.locator('#ai-apps').getByRole('switch', { name: 'Let AI apps read your CRM' }).waitFor();
  return page;
}

const mainSwitch = (page: Page) => page.locator('#ai-apps').getByRole('switch', { name: 'Let AI apps read your CRM' });
const checked = async (page: Page, name: string) => (await page.locator('#ai-apps').getByRole('switch', { name, exact: true }).getAttribute('aria-checked')) === 'true';

describe('connect AI apps', () => {
  it('asks once before turning the server on, then switches directly', async () => {
    await set('mcpNoticeAccepted', '');
    await set('mcpEnabled', 'false');
    const page = await open();
    try {
      const section = page.locator('#ai-apps');
      await section.getByText('read your contacts, deals and follow-ups from this computer.').waitFor();
      const dialog = page.getByRole('dialog', { name: 'Let AI apps read your CRM' });

      // Cancel: nothing saved, the switch stays off.
      await mainSwitch(page).click();
      await dialog.getByText('Read this once before turning it on.').waitFor();
      await dialog.getByText('The server runs on this computer and only reads.', { exact: false }).waitFor();
      expect(await settings()).toMatchObject({ mcpNoticeAccepted: '', mcpEnabled: 'false' });
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      await dialog.waitFor({ state: 'detached' });
      expect(await mainSwitch(page).getAttribute('aria-checked')).toBe('false');
      expect(await settings()).toMatchObject({ mcpNoticeAccepted: '', mcpEnabled: 'false' });
      expect(await section.getByText('What AI apps can read').count()).toBe(0);

      // Turn on: the notice first, then the switch; the grid and the snippets show.
      const saved: string[] = [];
      page.on('request', (r) => {
        if (r.url().endsWith('/invoke/settings_set')) saved.push(r.postData() ?? '');
      });
      await mainSwitch(page).click();
      await dialog.getByRole('button', { name: 'Turn on' }).click();
      await dialog.waitFor({ state: 'detached' });
      await section.getByText('What AI apps can read').waitFor();
      await section.getByText('Claude Desktop', { exact: true }).waitFor();
      expect(saved.map((b) => JSON.parse(b) as { key: string; value: string })).toEqual([
        { key: 'mcpNoticeAccepted', value: 'true' },
        { key: 'mcpEnabled', value: 'true' },
      ]);

      // Later the switch saves at once, both ways.
      await mainSwitch(page).click();
      await expect.poll(async () => (await settings()).mcpEnabled).toBe('false');
      expect(await dialog.count()).toBe(0);
      expect(await section.getByText('What AI apps can read').count()).toBe(0);
      await mainSwitch(page).click();
      await expect.poll(async () => (await settings()).mcpEnabled).toBe('true');
    } finally {
      await page.close();
    }
  });

  it('switches served tools in catalogue order and copies the snippets', async () => {
    await set('mcpNoticeAccepted', 'true');
    await set('mcpEnabled', 'true');
    await set('mcpTools', 'search_records,bogus_tool');
    const info = (await invoke('mcp_info')) as Info;
    const page = await open();
    try {
      const section = page.locator('#ai-apps');
      await section.getByText('What AI apps can read').waitFor();
      const labels = await section.getByRole('switch').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
      expect(labels).toEqual([
        'Let AI apps read your CRM',
        'Search',
        'Contacts',
        'Companies',
        'Deals',
        'Deal lists',
        'Pipeline summary',
        'Forecast',
        'Reports',
        'Follow-ups',
        'Attached files',
        'Quotes',
        'Catalog',
        'Templates',
        'Activity plans',
        'Possible duplicates',
        'Business profile',
      ]);
      expect(await checked(page, 'Search')).toBe(true);
      expect(await checked(page, 'Deals')).toBe(false);

      await section.getByRole('switch', { name: 'Deals', exact: true }).click();
      await expect.poll(async () => (await settings()).mcpTools).toBe('search_records,get_deal');
      await section.getByRole('switch', { name: 'Search', exact: true }).click();
      await expect.poll(async () => (await settings()).mcpTools).toBe('get_deal');
      expect(await checked(page, 'Deals')).toBe(true);

      // The description is the tooltip.
      await pointUntil(
        page,
        section.getByText('Forecast', { exact: true }),
        page
          .getByRole('tooltip')
          .filter({ hasText: info.tools.find((t) => t.name === 'forecast')!.description })
          .first(),
      );

      // The snippets exactly as the backend made them; the copy mark holds 1,200 ms.
      const desktop = section.getByLabel('Claude Desktop', { exact: true });
      expect(await desktop.textContent()).toBe(info.claudeDesktop);
      expect(info.claudeDesktop.split('\n')).toHaveLength(7);
      expect(await section.getByLabel('Claude Code', { exact: true }).textContent()).toBe(info.claudeCode);
      const copy = section.getByRole('button', { name: 'Copy Claude Desktop' });
      await copy.click();
      expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(info.claudeDesktop);
      const shownAt = Date.now();
      await copy.locator('[data-icon="check"]').waitFor();
      await copy.locator('[data-icon="copy"]').waitFor({ timeout: 5000 });
      expect(Date.now() - shownAt).toBeGreaterThan(900);
      await section.getByRole('button', { name: 'Copy Claude Code' }).click();
      await expect.poll(() => page.evaluate(() => navigator.clipboard.readText())).toBe(info.claudeCode);
      // The server program is built beside the backend under test.
      expect(info.ready).toBe(true);
      expect(await section.getByText('This build has no quorvane-mcp program beside it.', { exact: false }).count()).toBe(0);
    } finally {
      await page.close();
    }
  });

  it('shows the intro and the switch alone when mcp_info fails, and the note when the server is missing', async () => {
    await set('mcpNoticeAccepted', 'true');
    await set('mcpEnabled', 'true');
    const failed = await open((p) => p.route('**/invoke/mcp_info', (route) => route.fulfill({ json: { err: { code: 'internal', message: 'no path' } } })));
    try {
      const section = failed.locator('#ai-apps');
      await section.getByText('It is read-only', { exact: false }).waitFor();
      expect(await mainSwitch(failed).getAttribute('aria-checked')).toBe('true');
      // Give the failed answer time to land; nothing below the switch appears.
      await failed.waitForTimeout(300);
      expect(await section.getByRole('switch').count()).toBe(1);
      expect(await section.getByText('Claude Desktop', { exact: true }).count()).toBe(0);
    } finally {
      await failed.close();
    }

    const missing = await open((p) =>
      p.route('**/invoke/mcp_info', async (route) => {
        const res = await route.fetch();
        const env = (await res.json()) as { ok: Info };
        env.ok.ready = false;
        await route.fulfill({ response: res, json: env });
      }),
    );
    try {
      await missing
        .locator('#ai-apps')
        .getByText('This build has no quorvane-mcp program beside it. Build it first (it is part of the normal build), or use a release build.')
        .waitFor();
    } finally {
      await missing.close();
    }
  });
});
