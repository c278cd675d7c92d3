import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

let s: Session;
let dir: string;
beforeAll(async () => {
  s = await launch();
  dir = mkdtempSync(join(tmpdir(), 'qv-files-'));
});
afterAll(async () => {
  await s.close();
  rmSync(dir, { recursive: true, force: true });
});

type Dialogs = { open?: string | null; save?: string | null };

/** The frame's dialogs over the real store; file dialogs answer through the test seam. */
async function open(dialogs: Dialogs = {}): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript((d: Dialogs) => {
    (window as unknown as { __qvTestDialogs: unknown }).__qvTestDialogs = {
      open: async () => (window as unknown as { __open?: string }).__open ?? d.open ?? null,
      save: async () => (window as unknown as { __save?: string }).__save ?? d.save ?? null,
    };
  }, dialogs);
  await page.goto(pageUrl('dist-e2e/e2e/dialogs.html'));
  await page.waitForFunction(() => (window as unknown as { qvReady?: boolean }).qvReady === true);
  return page;
}

const setStore = (page: Page, patch: Record<string, unknown>) =>
  page.evaluate((p) => (window as unknown as { qv: { appStore: { setState(p: unknown): void } } }).qv.appStore.setState(p), patch);

describe('the export dialog', () => {
  it('offers the current filter for contacts only, and writes exactly the chosen ids', async () => {
    const tag = Date.now();
    const made = [] as { id: number; name: string }[];
    for (const name of [`Export A ${tag}`, `Export B ${tag}`, `Export C ${tag}`]) made.push((await invoke('contact_create', { input: { name } })) as { id: number; name: string });
    const page = await open();
    await setStore(page, { exportDialog: { open: true, ids: Array.from({ length: 120 }, (_, i) => i + 1) } });
    const dialog = page.getByRole('dialog', { name: 'Export CSV' });
    await dialog.getByText('UTF-8 with a header row, opens in LibreOffice and Excel').waitFor();
    expect(await dialog.getByRole('radio', { name: 'Current filter (120)' }).getAttribute('aria-checked')).toBe('true');
    await dialog.getByRole('radio', { name: 'Companies' }).click();
    expect(await dialog.getByRole('radiogroup', { name: 'Which' }).count()).toBe(0);
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });

    const out = join(dir, 'chosen.csv');
    await page.evaluate((p) => ((window as unknown as { __save: string }).__save = p), out);
    await setStore(page, { exportDialog: { open: true, ids: made.map((c) => c.id) } });
    await dialog.getByRole('button', { name: 'Export…' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByText('Exported 3 contacts').waitFor();
    expect(await page.getByRole('button', { name: 'Show' }).count()).toBe(1);
    const lines = readFileSync(out, 'utf8')
      .replace(/^\uFEFF/, '')
      .trim()
      .split('\n');
    expect(lines[0]).toMatch(/^Name,Email,/);
    expect(
      lines
        .slice(1)
        .map((l) => l.split(',')[0])
        .sort(),
    ).toEqual(made.map((c) => c.name).sort());
    await page.close();
  });

  it('exports all of a kind with its noun, and keeps the dialog open when the file cannot be written', async () => {
    const page = await open({ save: join(dir, 'no-such-folder', 'x.csv') });
    await setStore(page, { exportDialog: { open: true, ids: null } });
    const dialog = page.getByRole('dialog', { name: 'Export CSV' });
    expect(await dialog.getByRole('radiogroup', { name: 'Which' }).count()).toBe(0);
    await dialog.getByRole('button', { name: 'Export…' }).click();
    await page.getByText("Couldn't read or write the file").waitFor();
    expect(await dialog.isVisible()).toBe(true);

    const out = join(dir, 'deals.csv');
    await page.evaluate((p) => ((window as unknown as { __save: string }).__save = p), out);
    await dialog.getByRole('radio', { name: 'Deals' }).click();
    await dialog.getByRole('button', { name: 'Export…' }).click();
    await dialog.waitFor({ state: 'detached' });
    const rows = readFileSync(out, 'utf8').trim().split('\n').length - 1;
    await page.getByText(`Exported ${rows.toLocaleString('en-US')} ${rows === 1 ? 'deal' : 'deals'}`).waitFor();
    await page.close();
  });
});

describe('the import wizard', () => {
  it('previews, maps, checks duplicates, survives a failed run and imports', async () => {
    const t = Date.now();
    const industry = (await invoke('field_def_save', { field: { entity: 'contact', key: `industry${t}`, label: 'Industry', type: 'text' } })) as { key: string };
    await invoke('contact_create', { input: { name: 'Already Here', email: `dup-${t}@acme.test` } });
    const csv = join(dir, 'people.csv');
    const four = String(t).slice(-4);
    writeFileSync(
      csv,
      [
        'Name,Email,Phone,industry,Region',
        `Ann Lee ${t},ann-${t}@x.test,+1 415 555 ${four},Retail,North`,
        `,info@acme.test,,,`,
        `,,+44 20 7946 ${four},,`,
        `Dup Person,dup-${t}@acme.test,,,`,
        `Bob Stone ${t},,+1 415 555 ${four},,`,
      ].join('\n'),
    );
    const page = await open({ open: csv });
    await setStore(page, { importOpen: true });
    const dialog = page.getByRole('dialog', { name: 'Import contacts' });
    await dialog.getByText('CSV from HubSpot, Pipedrive, Google Contacts or any spreadsheet, or a vCard from your address book.').waitFor();
    await dialog.getByRole('button', { name: 'Choose a .csv or .vcf file' }).click();
    await dialog.getByText('5 rows. Check the columns, then import.').waitFor();

    const preview = dialog.getByRole('table', { name: 'Preview' });
    expect(await preview.getByRole('row').nth(2).getByRole('cell').first().textContent()).toBe('info');
    expect(await preview.getByRole('row').nth(3).getByRole('cell').first().textContent()).toBe('no name, skipped');
    // Custom fields may share a label with earlier tests' fields; ours is the one matched here or another "Industry".
    const industrySelect = dialog.getByRole('region', { name: 'Other columns' }).getByRole('combobox', { name: 'industry' });
    const mapped = await industrySelect.inputValue();
    const defs = (await invoke('field_def_list')) as { key: string; label: string; entity: string; archivedAt: number | null }[];
    expect(defs.find((d) => d.key === mapped)?.label).toBe('Industry');
    expect(industry.key).toBeTruthy();

    await dialog
      .getByText(
        "Possible duplicates before importing: 1 match an existing contact's email · 1 repeats an earlier row in this file. Email matches follow the choice below; review the rest later in Settings ▸ Data cleanup.",
      )
      .waitFor();

    const importButton = dialog.getByRole('button', { name: 'Import 5 rows' });
    const fields = dialog.getByRole('group', { name: 'Contact fields' });
    await fields.getByRole('combobox', { name: 'Full name' }).selectOption('');
    await fields.getByRole('combobox', { name: 'Email' }).selectOption('');
    expect(await importButton.isDisabled()).toBe(true);
    await fields.getByRole('combobox', { name: 'Full name' }).selectOption('0');
    await fields.getByRole('combobox', { name: 'Email' }).selectOption('1');
    expect(await importButton.isDisabled()).toBe(false);

    await dialog.getByRole('combobox', { name: 'Region' }).selectOption({ label: 'New field “Region”' });
    await expect.poll(async () => ((await invoke('field_def_list')) as typeof defs).find((d) => d.entity === 'contact' && d.label === 'Region' && !d.archivedAt)).toBeDefined();
    const region = ((await invoke('field_def_list')) as ((typeof defs)[number] & { type: string })[]).find((d) => d.entity === 'contact' && d.label === 'Region' && !d.archivedAt)!;
    expect(region.type).toBe('text');
    await expect.poll(() => dialog.getByRole('combobox', { name: 'Region' }).inputValue()).toBe(region.key);

    // A run that fails (the file went away) returns to the map step with everything kept.
    renameSync(csv, `${csv}.away`);
    await importButton.click();
    const failed = page.locator('[data-sonner-toast][data-type="error"]').first();
    await failed.waitFor();
    // The toast may sit over the button, and it stays while the pointer rests on it (the click
    // left the pointer there): the pointer moves off and the toast goes before the next click.
    await page.mouse.move(1, 1);
    await failed.waitFor({ state: 'detached' });
    await importButton.waitFor();
    expect(await dialog.getByRole('combobox', { name: 'Region' }).inputValue()).toBe(region.key);
    renameSync(`${csv}.away`, csv);

    await importButton.click();
    await dialog.getByText('3 created · 0 updated · 2 skipped').waitFor();
    await expect
      .poll(() =>
        page.evaluate(
          (n) => (window as unknown as { qv: { appStore: { getState(): { contacts: { name: string }[] } } } }).qv.appStore.getState().contacts.some((c) => c.name === n),
          `Bob Stone ${t}`,
        ),
      )
      .toBe(true);
    const ann = (await invoke('contact_find_by_email', { email: `ann-${t}@x.test` })) as number;
    expect(((await invoke('contact_get', { id: ann })) as { custom: Record<string, unknown> }).custom).toMatchObject({ [mapped]: 'Retail', [region.key]: 'North' });
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.close();
  });

  it('names a detected source, and cannot be closed with Escape while running', async () => {
    const csv = join(dir, 'hubspot.csv');
    const rows = Array.from({ length: 20000 }, (_, i) => `${i},Person ${i},Hub ${i},hub${i}-${Date.now()}@x.test,Acme`);
    writeFileSync(csv, ['Record ID,First Name,Last Name,Email,Associated Company', ...rows].join('\n'));
    const page = await open({ open: csv });
    await setStore(page, { importOpen: true });
    const dialog = page.getByRole('dialog', { name: 'Import contacts' });
    await dialog.getByRole('button', { name: 'Choose a .csv or .vcf file' }).click();
    await dialog.getByText('20,000 rows · HubSpot format detected, columns pre-mapped. Check the columns, then import.').waitFor();
    await dialog.getByRole('button', { name: 'Import 20,000 rows' }).click();
    await dialog.getByRole('progressbar', { name: 'Import progress' }).waitFor();
    await page.keyboard.press('Escape');
    // 20,000 rows through a sanitized backend: as long as the test may take.
    await dialog.getByText('20000 created · 0 updated · 0 skipped').waitFor({ timeout: 55_000 });
    await page.close();
  });
});
