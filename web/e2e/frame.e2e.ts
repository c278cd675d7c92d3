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

const now = () => Math.floor(Date.now() / 1000);
const hash = (page: Page) => page.evaluate(() => location.hash);

async function open(route = '#/today'): Promise<Page> {
  const page = await s.newPage();
  await page.goto(pageUrl('dist/index.html', route));
  await page.getByRole('navigation', { name: 'Sidebar' }).waitFor();
  return page;
}

describe('routes', () => {
  it.each(['#/', '#/nowhere'])('%s lands on #/today without a history entry', async (route) => {
    const page = await open('#/contacts');
    const entries = await page.evaluate(() => history.length);
    await page.evaluate((r) => (location.hash = r), route);
    await expect.poll(() => hash(page)).toBe('#/today');
    expect(await page.evaluate(() => history.length)).toBe(entries + 1);
    await page.goBack();
    await expect.poll(() => hash(page)).toBe('#/contacts');
    await page.close();
  });

  it('a screen left and come back to before it has faded out still takes clicks', async () => {
    const page = await open('#/companies');
    await page.getByRole('main', { name: 'Companies' }).waitFor();
    // Back at every point of the leaving fade, early and late.
    const bad: string[] = [];
    for (let ms = 0; ms <= 240; ms += 12) {
      await page.evaluate(async (ms) => {
        location.hash = '#/contacts';
        await new Promise((r) => setTimeout(r, ms));
        location.hash = '#/companies';
      }, ms);
      // Settled once the fades are over: a screen left unclickable never gets there.
      const state = () =>
        page.evaluate(() =>
          [...document.querySelectorAll('[data-motion-transform]')]
            .map((e) => `${e.querySelector('main')?.getAttribute('aria-label')}:${getComputedStyle(e).pointerEvents}:${getComputedStyle(e).opacity}`)
            .join(' | '),
        );
      const st = await expect
        .poll(state, { timeout: 5_000 })
        .toBe('Companies:auto:1')
        .then(
          () => null,
          async () => await state(),
        );
      if (st !== null) bad.push(`${ms}: ${st}`);
    }
    expect(bad).toEqual([]);
    await page.close();
  });
});

describe('sidebar', () => {
  it('lists the ten entries in order with their routes', async () => {
    const page = await open();
    const nav = page.getByRole('navigation', { name: 'Sidebar' });
    const links = await nav.getByRole('link').evaluateAll((ls) => ls.map((l) => [l.textContent, l.getAttribute('href')]));
    const entries = links.filter(([, href]) => !href!.includes('?view='));
    expect(entries.map(([t]) => t!.replace(/\d[\d,]*$/, ''))).toEqual([
      'Today',
      'Contacts',
      'Companies',
      'Pipeline',
      'Follow-ups',
      'Leads',
      'Reports',
      'Dashboards',
      'Assistant',
      'Settings',
    ]);
    expect(entries.map(([, h]) => h)).toEqual([
      '#/today',
      '#/contacts',
      '#/companies',
      '#/pipeline',
      '#/followups',
      '#/leads',
      '#/reports',
      '#/dashboards',
      '#/assistant',
      '#/settings',
    ]);
    await nav.getByRole('link', { name: /^Settings/ }).hover();
    // Contacts made by earlier test files may pair up as possible duplicates, which the tooltip then names.
    const dup = (await invoke('duplicates_counts')) as { contacts: number; companies: number } | null;
    const n = dup ? dup.contacts + dup.companies : 0;
    await expect.poll(() => page.getByRole('tooltip').textContent()).toBe(n > 0 ? `Settings · ${n} possible duplicates` : 'Settings (Ctrl+,)');
    await page.close();
  });

  it('a pinned view shows its count, is active on its own route, and counts a contact made by another client', async () => {
    const view = (await invoke('view_save', {
      view: { entity: 'contact', name: 'Everyone by name', filters: [], sort: [{ field: 'name', desc: false }], columns: [], layout: 'table', pinned: true },
    })) as { id: number };
    const counts = (await invoke('view_counts')) as [number, number][];
    const before = counts.find(([id]) => id === view.id)?.[1] ?? 0;
    const page = await open(`#/contacts?view=${view.id}`);
    const nav = page.getByRole('navigation', { name: 'Sidebar' });
    const pinned = nav.getByRole('link', { name: /^Everyone by name/ });
    await pinned.waitFor();
    expect(await pinned.getAttribute('aria-current')).toBe('page');
    expect(await nav.getByRole('link', { name: /^Contacts/ }).getAttribute('aria-current')).toBeNull();
    await invoke('contact_create', { input: { name: `Live Count ${Date.now()}` } });
    await expect.poll(() => pinned.textContent(), { timeout: 10_000 }).toBe(`Everyone by name${(before + 1).toLocaleString('en-US')}`);
    await nav.getByRole('link', { name: /^Contacts/ }).click();
    await expect.poll(() => nav.getByRole('link', { name: /^Contacts/ }).getAttribute('aria-current')).toBe('page');
    expect(await pinned.getAttribute('aria-current')).toBeNull();
    await page.close();
  });

  it('the Follow-ups badge counts a follow-up due a second ago, not a done one, and one falling due', async () => {
    const c = (await invoke('contact_create', { input: { name: `Badge Person ${Date.now()}` } })) as { id: number };
    await invoke('followup_create', { input: { contactId: c.id, dueAt: now() - 1, note: 'due' } });
    const done = (await invoke('followup_create', { input: { contactId: c.id, dueAt: now() - 60, note: 'done' } })) as { id: number };
    await invoke('followup_complete', { id: done.id, done: true });
    const soon = now() + 8;
    await invoke('followup_create', { input: { contactId: c.id, dueAt: soon, note: 'soon' } });
    const active = (await invoke('followups_list', { range: 'active' })) as { dueAt: number; doneAt: number | null }[];
    const due = () => active.filter((f) => !f.doneAt && f.dueAt <= now()).length;
    const page = await open();
    const badge = page.getByRole('navigation', { name: 'Sidebar' }).locator('a[href="#/followups"]');
    if (now() < soon - 1) await expect.poll(async () => (await badge.textContent()) === `Follow-ups${due()}`).toBe(true);
    // The done one never counts; the soon one joins once it falls due.
    // Earlier test files leave follow-ups due later: once "soon" has passed, the badge counts what is due then.
    await expect.poll(async () => now() > soon && (await badge.textContent()) === `Follow-ups${due()}`, { timeout: 15_000 }).toBe(true);
    // The Leads badge counts what the inbox lists: leads snoozed by a follow-up to come are left out.
    const leads = ((await invoke('lead_inbox_ids')) as number[]).length;
    const leadLink = page.getByRole('navigation', { name: 'Sidebar' }).locator('a[href="#/leads"]');
    await expect.poll(() => leadLink.textContent()).toBe(leads > 0 ? `Leads${leads.toLocaleString('en-US')}` : 'Leads');
    await page.close();
  });
});

describe('keys in a browser', () => {
  it('Ctrl+4, Ctrl+, and Ctrl+\\ act; Ctrl+Shift+4 does nothing', async () => {
    const page = await open();
    await page.keyboard.press('Control+4');
    await expect.poll(() => hash(page)).toBe('#/pipeline');
    await page.keyboard.press('Control+,');
    await expect.poll(() => hash(page)).toBe('#/settings');
    await page.keyboard.press('Control+Shift+4');
    await page.waitForTimeout(200);
    expect(await hash(page)).toBe('#/settings');
    const nav = page.getByRole('navigation', { name: 'Sidebar' });
    await page.keyboard.press('Control+\\');
    await nav.waitFor({ state: 'detached' });
    await page.keyboard.press('Control+\\');
    await nav.waitFor();
    await page.close();
  });

  it('Ctrl+Z outside a field says "Nothing to undo"; inside a field it undoes the typing; "/" types in a field', async () => {
    const page = await open();
    await page.keyboard.press('Control+z');
    await page.getByText('Nothing to undo').waitFor();
    await page.evaluate(() => {
      const input = document.createElement('input');
      input.setAttribute('aria-label', 'Scratch');
      document.body.appendChild(input);
    });
    const field = page.getByRole('textbox', { name: 'Scratch' });
    await field.click();
    await page.keyboard.type('a/b');
    expect(await field.inputValue()).toBe('a/b');
    await page.keyboard.press('Control+z');
    await expect.poll(() => field.inputValue()).not.toBe('a/b');
    expect(await page.getByText('Nothing to undo').count()).toBeLessThanOrEqual(1);
    await page.close();
  });
});

describe('no backend', () => {
  it('shows a lasting error with Try again', async () => {
    const page = await s.newPage();
    await page.goto(`${pageUrl().split('?')[0]}`);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.getByRole('heading').textContent()).toBe('Could not open the database');
    expect(await alert.getByText('no backend for get_bootstrap_data').isVisible()).toBe(true);
    await page.waitForTimeout(5_000);
    expect(await alert.getByRole('button', { name: 'Try again' }).isVisible()).toBe(true);
    await alert.getByRole('button', { name: 'Try again' }).click();
    await alert.getByRole('button', { name: 'Try again' }).waitFor();
    await page.close();
  });
});

describe('confirmation dialog', () => {
  it('Return answers false; a toast’s Undo works while the dialog stays open', async () => {
    const page = await s.newPage();
    await page.goto(pageUrl('dist-e2e/e2e/harness.html'));
    await page.waitForFunction(() => (window as any).qvReady === true);
    await page.evaluate(() => {
      const w = window as any;
      w.undone = 0;
      w.qv.offerUndo('deleted Anna', async () => {
        w.undone++;
      });
      w.answer = w.qv.confirmAction({ title: 'Delete Bert?', description: 'This cannot be undone here.' });
    });
    const dialog = page.getByRole('alertdialog', { name: 'Delete Bert?' });
    await dialog.waitFor();
    await page.getByText('Deleted Anna').locator('xpath=ancestor::li[1]').getByText('Undo').click();
    await expect.poll(() => page.evaluate(() => (window as any).undone)).toBe(1);
    expect(await dialog.isVisible()).toBe(true);
    await dialog.getByRole('button', { name: 'Cancel' }).focus();
    await page.keyboard.press('Enter');
    expect(await page.evaluate(() => (window as any).answer)).toBe(false);
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });
});
