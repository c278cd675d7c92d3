import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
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

type Settings = Record<string, string>;
const settings = async () => (await invoke('settings_get')) as Settings;

async function open(fragment = '', width = 1280): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width, height: 800 });
  await page.goto(pageUrl('dist/index.html', `#/settings${fragment}`));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  return page;
}

/** Where a section's top sits below the column's top, in pixels. */
const sectionOffset = (page: Page, id: string) =>
  page.evaluate((id) => {
    const col = document.querySelector('main[aria-label="Settings"]')!;
    return Math.round(document.getElementById(id)!.getBoundingClientRect().top - col.getBoundingClientRect().top);
  }, id);

const toast = (page: Page, title: string) => page.locator('[data-sonner-toast]').filter({ hasText: title });

describe('page frame', () => {
  it('follows the fragment on arrival and when it changes, and the navigator follows the scroll', async () => {
    const page = await open('#data-and-backups');
    const nav = page.getByRole('navigation', { name: 'Settings sections' });
    // In page order, one heading per group.
    const groups = await nav.locator('div > div:first-child').allTextContents();
    expect(groups).toEqual(['General', 'Assistant and AI apps', 'Sales', 'Automation', 'Data', 'This computer']);
    await expect.poll(() => sectionOffset(page, 'data-and-backups')).toBeLessThan(200);
    await expect.poll(() => sectionOffset(page, 'data-and-backups')).toBeGreaterThanOrEqual(0);

    await page.evaluate(() => (location.hash = '#/settings#quick-capture'));
    // Content still loading further down may settle a smooth scroll a few pixels off.
    await expect.poll(async () => Math.abs((await sectionOffset(page, 'quick-capture')) - 24)).toBeLessThan(30);
    await expect.poll(() => nav.locator('[aria-current="true"]').textContent()).toBe('Quick capture');

    // Scrolling by hand moves the mark.
    await page.evaluate(() => {
      const col = document.querySelector('main[aria-label="Settings"]')!;
      col.scrollTo({ top: 0, behavior: 'instant' });
    });
    await expect.poll(() => nav.locator('[aria-current="true"]').textContent()).toBe('Appearance');

    // A click marks its section at once and lands it 24 px below the top.
    await nav.getByRole('button', { name: 'Reminders' }).click();
    expect(await nav.locator('[aria-current="true"]').textContent()).toBe('Reminders');
    await expect.poll(async () => Math.abs((await sectionOffset(page, 'reminders')) - 24)).toBeLessThan(30);
    await page.close();
  });

  it('hides the navigator below 1,024 px', async () => {
    const page = await open('', 1000);
    expect(await page.getByRole('navigation', { name: 'Settings sections' }).isVisible()).toBe(false);
    await page.setViewportSize({ width: 1024, height: 800 });
    await expect.poll(() => page.getByRole('navigation', { name: 'Settings sections' }).isVisible()).toBe(true);
    await page.close();
  });
});

describe('general preferences', () => {
  it('reads the currency, the stale days and the reminder time on leaving each field', async () => {
    const before = await settings();
    const page = await open('#deals');
    try {
      const currency = page.getByRole('textbox', { name: 'Default currency' });
      await currency.fill('eur');
      await currency.press('Tab');
      await expect.poll(async () => (await settings()).currency).toBe('EUR');
      expect(await currency.inputValue()).toBe('EUR');
      for (const bad of ['EURO', 'EU1']) {
        await currency.fill(bad);
        await currency.press('Tab');
        expect(await currency.inputValue()).toBe('EUR');
      }
      expect((await settings()).currency).toBe('EUR');

      const days = page.getByRole('spinbutton', { name: 'Days without activity' });
      for (const [typed, saved] of [
        ['0', '14'],
        ['-5', '1'],
        ['2.6', '3'],
        ['', '14'],
      ]) {
        await days.fill('7');
        await days.press('Tab');
        await expect.poll(async () => (await settings()).staleDealDays).toBe('7');
        await days.fill(typed);
        await days.press('Tab');
        await expect.poll(async () => (await settings()).staleDealDays, { message: typed }).toBe(saved);
        expect(await days.inputValue()).toBe(saved);
      }

      const time = page.getByLabel('Default reminder time', { exact: true });
      // Tab moves between the time field's parts, so the field is left by blurring it.
      await time.fill('08:30');
      await time.blur();
      await expect.poll(async () => (await settings()).notifyTime).toBe('08:30');
      await time.fill('');
      await time.blur();
      await page.waitForTimeout(300);
      expect((await settings()).notifyTime).toBe('08:30');

      await page.getByRole('radio', { name: 'Dark' }).click();
      await expect.poll(async () => (await settings()).theme).toBe('dark');
      await expect.poll(() => page.evaluate(() => document.documentElement.classList.contains('dark'))).toBe(true);
      await page.getByRole('switch', { name: 'Keep running in the tray' }).click();
      await expect.poll(async () => (await settings()).menuBar).toBe(before.menuBar === 'true' ? 'false' : 'true');
      expect(await page.getByRole('switch', { name: 'Translucent sidebar' }).count()).toBe(0);
    } finally {
      await page.close();
      for (const key of ['currency', 'staleDealDays', 'notifyTime', 'theme', 'menuBar']) {
        await invoke('settings_set', { key, value: before[key] ?? { currency: 'USD', staleDealDays: '14', notifyTime: '09:00', theme: 'system', menuBar: 'false' }[key] });
      }
    }
  });

  it('records a shortcut with a modifier and a key, and keeps the old one on Escape or a refusal', async () => {
    const page = await open('#quick-capture');
    const rec = page.getByRole('button', { name: 'Quick capture shortcut. Press to record a new one.' });
    try {
      await rec.click();
      expect(await rec.textContent()).toBe('Press keys…');
      await page.keyboard.press('KeyK');
      await page.keyboard.press('Control+Comma');
      expect(await rec.textContent()).toBe('Press keys…');
      await page.keyboard.press('Control+Alt+KeyK');
      await expect.poll(() => rec.textContent()).toBe('Ctrl+Alt+K');
      await expect.poll(async () => (await settings()).quickCaptureShortcut).toBe('Control+Alt+K');

      await rec.click();
      await page.keyboard.press('Escape');
      expect(await rec.textContent()).toBe('Ctrl+Alt+K');

      await rec.click();
      await page.keyboard.press('Meta+KeyK');
      await toast(page, "Use Ctrl or Alt in the shortcut, so it doesn't take over Super shortcuts in other apps").waitFor();
      expect(await rec.textContent()).toBe('Ctrl+Alt+K');
      expect((await settings()).quickCaptureShortcut).toBe('Control+Alt+K');
    } finally {
      await page.close();
      await invoke('set_capture_shortcut', { accelerator: 'Control+Alt+Space' });
    }
  });
});

describe('data and backups', () => {
  it('backs up now and lists the new backup', async () => {
    const page = await open('#data-and-backups');
    const section = page.locator('#data-and-backups');
    const paths = (await invoke('data_paths')) as { database: string };
    await section.getByText(paths.database).waitFor();
    const rows = section.getByRole('list', { name: 'Backups' }).getByRole('listitem');
    const before = await rows.count();
    await section.getByRole('button', { name: 'Back up now' }).click();
    await toast(page, 'Backed up').waitFor();
    await expect.poll(() => rows.count()).toBe(Math.min(before + 1, 14));
    await page.close();
  });

  it('shows notes and 14 of 20 backups, and a damaged restore changes nothing', async () => {
    const { backups } = (await invoke('data_paths')) as { backups: string };
    mkdirSync(backups, { recursive: true });
    const made = [
      'crm-20990104-000000-pre-update-1.1.0.db',
      'crm-20990103-000000-pre-v1.0.0.db',
      'crm-20990102-000000-before-restore.db',
      'crm-20990101-000000.db',
      ...Array.from({ length: 16 }, (_, i) => `crm-209801${String(i + 10)}-000000.db`),
    ];
    for (const n of made) writeFileSync(join(backups, n), 'not a database, just some bytes'.repeat(40));
    const marker = (await invoke('contact_create', { input: { name: `Restore Marker ${Date.now()}` } })) as { id: number; name: string };
    const page = await open('#data-and-backups');
    try {
      const rows = page.locator('#data-and-backups').getByRole('list', { name: 'Backups' }).getByRole('listitem');
      await expect.poll(() => rows.count()).toBe(14);
      const notes = await rows.evaluateAll((ls) => ls.slice(0, 4).map((l) => l.querySelector('span')!.textContent!));
      expect(notes.map((t) => t.replace(/^.*?(?= · |$)/, ''))).toEqual([' · before update', ' · before update', ' · before restore', '']);
      expect(await rows.nth(0).textContent()).toMatch(/0\.0 MB · Just now/);

      await rows.nth(3).getByRole('button', { name: 'Restore' }).click();
      const dialog = page.getByRole('alertdialog', { name: 'Restore this backup?' });
      expect(await dialog.textContent()).toContain('A copy of the current data is saved first, then the app restarts.');
      await dialog.getByRole('button', { name: 'Restore and restart' }).click();
      await toast(page, 'Restore failed').filter({ hasText: 'That backup is damaged and was not restored' }).waitFor();
      expect(await dialog.count()).toBe(0);
      expect(((await invoke('contact_get', { id: marker.id })) as { name: string }).name).toBe(marker.name);
    } finally {
      await page.close();
      for (const n of made) rmSync(join(backups, n), { force: true });
      await invoke('contact_delete', { id: marker.id });
    }
  });
});

describe('updates and help', () => {
  it('switches the automatic check and reports a build without a feed', async () => {
    const page = await open('#updates');
    const sw = page.getByRole('switch', { name: 'Check for updates automatically' });
    expect(await sw.getAttribute('aria-checked')).toBe('true');
    await sw.click();
    await expect.poll(async () => (await settings()).autoUpdate).toBe('false');
    await sw.click();
    await expect.poll(async () => (await settings()).autoUpdate).toBe('true');
    await page.getByRole('button', { name: 'Check now' }).click();
    await toast(page, "Couldn't check for updates").filter({ hasText: 'Updates are not configured in this build' }).waitFor();
    await page.close();
  });

  it('adds and removes sample data, copies diagnostics and writes to support', async () => {
    await s.context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const page = await open('#help-and-about');
    const help = page.locator('#help-and-about');
    await help.getByRole('button', { name: 'Add sample data' }).click();
    await help.getByRole('button', { name: 'Remove sample data' }).waitFor();
    expect((await settings()).sampleIds).not.toBe('');
    await help.getByRole('button', { name: 'Remove sample data' }).click();
    await help.getByRole('button', { name: 'Add sample data' }).waitFor();

    await help.getByRole('button', { name: 'Copy diagnostics' }).click();
    await toast(page, 'Diagnostics copied').waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toMatch(/^Quorvane 1\.0\.0\n/);

    await page.evaluate(() => {
      (window as unknown as { opened: string[] }).opened = [];
      window.open = (url?: string | URL) => {
        (window as unknown as { opened: string[] }).opened.push(String(url));
        return null;
      };
    });
    await help.getByRole('button', { name: 'Email support' }).click();
    expect(await page.evaluate(() => (window as unknown as { opened: string[] }).opened)).toEqual(['mailto:support@quorvane.app?subject=Quorvane%20support']);
    expect(await help.getByLabel('About').textContent()).toMatch(/^Quorvane · Your data lives only on this computer\./);
    await page.close();
  });
});

describe('data cleanup', () => {
  const made: number[] = [];
  const contact = async (input: Record<string, unknown>) => {
    const c = (await invoke('contact_create', { input })) as { id: number };
    made.push(c.id);
    return c.id;
  };
  const scan = async () => (await invoke('duplicates_scan', { entity: 'contact' })) as { aId: number; bId: number; aName: string; bName: string }[];

  beforeAll(async () => {
    // Pairs other files left are set aside, so the counts below are this file's own.
    for (const p of await scan()) await invoke('duplicates_dismiss', { entity: 'contact', aId: p.aId, bId: p.bId });
    const t = Date.now();
    for (let i = 0; i < 180; i += 20) {
      await Promise.all(
        Array.from({ length: 20 }, async (_, j) => {
          const n = i + j;
          await contact({ name: `Twin ${n} First ${t}`, email: `twin-${n}-${t}@x.test` });
          await contact({ name: `Twin ${n} Second ${t}`, email: `twin-${n}-${t}@x.test` });
        }),
      );
    }
  }, 120_000);

  afterAll(async () => {
    for (let i = 0; i < made.length; i += 20) {
      await Promise.all(made.slice(i, i + 20).map((id) => invoke('contact_delete', { id }).catch(() => null)));
    }
  }, 120_000);

  it('shows 50 pairs, then 100 more at a time', async () => {
    expect((await scan()).length).toBe(180);
    const page = await open('#cleanup');
    const rows = page.getByRole('list', { name: 'Possible duplicates' }).getByRole('listitem');
    await expect.poll(() => rows.count()).toBe(50);
    expect(await rows.first().textContent()).toMatch(/^Same email/);
    await page.getByRole('button', { name: 'Show more (130 left)' }).click();
    expect(await rows.count()).toBe(150);
    await page.getByRole('button', { name: 'Show more (30 left)' }).click();
    expect(await rows.count()).toBe(180);
    expect(
      await page
        .locator('#cleanup')
        .getByRole('tab', { name: /^Contacts/ })
        .textContent(),
    ).toBe('Contacts180');
    await page.close();
  });

  it('hides a dismissed pair at once, and brings it back when the dismissal is refused', async () => {
    const page = await open('#cleanup');
    const rows = page.getByRole('list', { name: 'Possible duplicates' }).getByRole('listitem');
    await expect.poll(() => rows.count()).toBe(50);
    const first = (await rows.first().textContent())!;
    await rows.first().getByRole('button', { name: 'Not a duplicate' }).click();
    expect(await rows.first().textContent()).not.toBe(first);
    await expect.poll(async () => (await scan()).length).toBe(179);

    await page.route('**/invoke/duplicates_dismiss', (r) =>
      r.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'db', message: 'disk I/O error' } }) }),
    );
    const second = (await rows.first().textContent())!;
    await rows.first().getByRole('button', { name: 'Not a duplicate' }).click();
    await toast(page, "Couldn't save that change").waitFor();
    await expect.poll(() => rows.first().textContent()).toBe(second);
    expect((await scan()).length).toBe(179);
    await page.close();
  });

  it('merges field by field, and Undo brings both back', async () => {
    const t = Date.now();
    const keptId = await contact({ name: 'Ann Lee-Smith', email: `ann-${t}@x.test`, title: 'CEO' });
    const otherId = await contact({ name: 'Ann Lee', email: `ann-${t}@x.test`, phone: '+1 555 0100' });
    const page = await open('#cleanup');
    const row = page.getByRole('listitem').filter({ hasText: 'Ann Lee-Smith and Ann Lee' });
    // Certain pairs come first, by id: this one is the newest, so show every row.
    while (!(await row.isVisible())) await page.getByRole('button', { name: /^Show more/ }).click();
    let release = () => {};
    const held = new Promise<void>((ok) => (release = ok));
    await page.route('**/invoke/contact_get', async (r) => {
      await held;
      await r.continue();
    });
    let gets = 0;
    page.on('request', (r) => void (r.url().endsWith('/invoke/contact_get') && gets++));
    await row.getByRole('button', { name: 'Review' }).click();
    const dialog = page.getByRole('dialog', { name: 'Merge contacts' });
    await dialog.getByText('Loading…').waitFor();
    expect(await dialog.getByRole('button', { name: 'Merge', exact: true }).isDisabled()).toBe(true);
    release();
    await dialog.getByRole('radiogroup', { name: 'Phone' }).waitFor();
    expect(await dialog.getByRole('radiogroup', { name: 'Phone' }).getByRole('radio', { name: 'Merge in: +1 555 0100' }).isChecked()).toBe(true);
    const emptyTitle = dialog.getByRole('radiogroup', { name: 'Title' }).getByRole('radio', { name: 'Merge in: empty' });
    expect(await emptyTitle.isDisabled()).toBe(true);
    expect(await dialog.getByRole('radiogroup', { name: 'Title' }).getByRole('radio', { name: 'Keep: CEO' }).isChecked()).toBe(true);

    await dialog.getByRole('button', { name: 'Merge', exact: true }).click();
    const undo = toast(page, 'Merged Ann Lee into Ann Lee-Smith');
    await undo.waitFor();
    // The store reloads after the merge; the dialog read both records once, when it opened.
    expect(gets).toBe(2);
    expect(await page.getByText(/no longer exists/).count()).toBe(0);
    expect(await dialog.count()).toBe(0);
    expect(await row.count()).toBe(0);
    const kept = (await invoke('contact_get', { id: keptId })) as { phone: string | null; title: string };
    expect([kept.phone, kept.title]).toEqual(['+1 555 0100', 'CEO']);
    await expect(invoke('contact_get', { id: otherId })).rejects.toThrow();

    await undo.getByRole('button', { name: 'Undo' }).click();
    await expect
      .poll(() =>
        invoke('contact_get', { id: otherId }).then(
          () => true,
          () => false,
        ),
      )
      .toBe(true);
    expect(((await invoke('contact_get', { id: keptId })) as { phone: string | null }).phone ?? '').toBe('');
    await page.close();
  });

  it('counts the other tab from duplicates:changed', async () => {
    const page = await open('#cleanup');
    await page
      .locator('#cleanup')
      .getByRole('tab', { name: /^Companies/ })
      .click();
    const t = Date.now();
    await contact({ name: `Late Twin A ${t}`, email: `late-${t}@x.test` });
    await contact({ name: `Late Twin B ${t}`, email: `late-${t}@x.test` });
    const n = (await scan()).length;
    await expect
      .poll(() =>
        page
          .locator('#cleanup')
          .getByRole('tab', { name: /^Contacts/ })
          .textContent(),
      )
      .toBe(`Contacts${n}`);
    await page.close();
  });
});

describe('sales settings', () => {
  type ReasonRow = { id: number; name: string; position: number };
  const reasonsNow = async () => ((await invoke('get_bootstrap_data')) as { lostReasons: ReasonRow[] }).lostReasons;

  it('numbers the first nine reasons, reorders, and a refused save brings the old order back', async () => {
    const before = await reasonsNow();
    const t = Date.now();
    const added = Array.from({ length: Math.max(1, 10 - before.length) }, (_, i) => `Reason ${i} ${t}`);
    const page = await open('#lost-reasons');
    const list = page.getByRole('list', { name: 'Lost reasons' });
    try {
      for (const name of added) {
        await page.getByRole('textbox', { name: 'New reason' }).fill(name);
        await page.getByRole('button', { name: 'Add', exact: true }).first().click();
        await list.getByRole('button', { name: `Remove ${name}` }).waitFor();
      }
      await expect.poll(async () => (await reasonsNow()).map((r) => r.name)).toEqual([...before.map((r) => r.name), ...added]);
      const rows = list.getByRole('listitem');
      const numbers = await rows.evaluateAll((ls) => ls.map((l) => l.querySelector('span')!.textContent));
      expect(numbers.slice(0, 10)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9', '']);

      const last = added[added.length - 1];
      await list.getByRole('button', { name: `Move ${last} up` }).click();
      await expect.poll(async () => (await reasonsNow()).map((r) => r.name).slice(-2)).toEqual([last, added[added.length - 2] ?? before[before.length - 1].name]);

      const order = await rows.evaluateAll((ls) => ls.map((l) => l.querySelector('input')!.value));
      await page.route('**/invoke/lost_reason_save', (r) =>
        r.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'db', message: 'disk I/O error' } }) }),
      );
      await list.getByRole('button', { name: `Move ${last} up` }).click();
      await toast(page, "Couldn't save that change").waitFor();
      expect(await rows.evaluateAll((ls) => ls.map((l) => l.querySelector('input')!.value))).toEqual(order);
      await page.unroute('**/invoke/lost_reason_save');
    } finally {
      await page.close();
      const keep = (await reasonsNow()).filter((r) => !added.includes(r.name));
      await invoke('lost_reason_save', { reasons: keep.map((r, i) => ({ ...r, position: i })) });
    }
  });

  it('reads points, adds a source, and saves only a change', async () => {
    const original = (await invoke('score_weights_get')) as { key: string; weight: number }[];
    const page = await open('#scoring');
    const section = page.locator('#scoring');
    try {
      const save = section.getByRole('button', { name: 'Save and update scores' });
      await save.waitFor();
      expect(await save.isDisabled()).toBe(true);
      const email = section.getByRole('spinbutton', { name: 'Has an email address points' });
      for (const [typed, shown] of [
        ['250', '100'],
        ['-250', '-100'],
        ['7.6', '8'],
      ]) {
        await email.fill(typed);
        await email.blur();
        expect(await email.inputValue()).toBe(shown);
      }
      expect(await section.getByText('Unsaved changes').isVisible()).toBe(true);

      await section.getByRole('textbox', { name: 'Add a source' }).fill('Podcast');
      await section.getByRole('textbox', { name: 'Add a source' }).press('Enter');
      expect(await section.getByRole('spinbutton', { name: 'Podcast points' }).inputValue()).toBe('10');

      await save.click();
      await toast(page, 'Saved. Scores are updating in the background.').waitFor();
      expect(await save.isDisabled()).toBe(true);
      const stored = (await invoke('score_weights_get')) as { key: string; weight: number }[];
      const byKey = new Map(stored.map((w) => [w.key, w.weight]));
      expect(byKey.get('has_email')).toBe(8);
      expect(byKey.get('source:podcast')).toBe(10);
    } finally {
      await page.close();
      await invoke('score_weights_set', { weights: original });
    }
  });
});
