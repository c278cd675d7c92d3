import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, sent, type Session } from './browser';

// The companies list, the new-company dialog and the company sheet against the real backend.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Company = { id: number; name: string; website: string | null };
type Stage = { id: number; pipelineId: number; name: string; kind: string };
const tag = () => `${Date.now()}${Math.floor(Math.random() * 1000)}`;
const createCompany = (input: Record<string, unknown>) => invoke('company_create', { input }) as Promise<Company>;
const companies = async () => (await invoke('company_list')) as Company[];

async function open(hash: string, init?: (page: Page) => Promise<void>): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.addInitScript(() => {
    (window as unknown as { __opened: string[] }).__opened = [];
    window.open = ((url: string) => {
      (window as unknown as { __opened: string[] }).__opened.push(String(url));
      return null;
    }) as typeof window.open;
  });
  if (init) await init(page);
  await page.goto(pageUrl('dist/index.html', `#${hash}`));
  await page.getByRole('main', { name: 'Companies' }).waitFor();
  return page;
}
const sheet = (page: Page) => page.getByRole('dialog', { name: 'Company' });
const grid = (page: Page) => page.getByRole('grid', { name: 'Companies' });
const row = (page: Page, name: string) => grid(page).getByRole('row').filter({ hasText: name });
const opened = (page: Page) => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened);
// The cells after the name (whose text starts with the avatar's initials).
const cells = async (page: Page, name: string) => (await row(page, name).getByRole('gridcell').allTextContents()).slice(2);
let stages: Stage[];
const open1 = () => stages.find((x) => x.kind === 'open')!;

beforeAll(async () => {
  stages = (await invoke('stages_list')) as Stage[];
});

describe('the companies list', () => {
  it('counts contacts and open deals per currency, by the contact’s company too; won and lost do not count', async () => {
    const t = tag();
    const acme = await createCompany({ name: `Acme ${t}`, website: `acme${t}.io` });
    const empty = await createCompany({ name: `Empty ${t}` });
    const person = (await invoke('contact_create', { input: { name: `Worker ${t}`, companyId: acme.id } })) as { id: number };
    const first = open1();
    const won = stages.find((x) => x.kind === 'won' && x.pipelineId === first.pipelineId)!;
    const lost = stages.find((x) => x.kind === 'lost' && x.pipelineId === first.pipelineId)!;
    await invoke('deal_create', { input: { title: 'Direct', stageId: first.id, companyId: acme.id, valueCents: 100_000 } });
    await invoke('deal_create', { input: { title: 'Via contact', stageId: first.id, contactId: person.id, valueCents: 50_000, currency: 'EUR' } });
    await invoke('deal_create', { input: { title: 'Won', stageId: won.id, companyId: acme.id, valueCents: 7_000_00 } });
    await invoke('deal_create', { input: { title: 'Lost', stageId: lost.id, companyId: acme.id, valueCents: 8_000_00, lostReasonId: null } }).catch(() => null);
    const page = await open('/companies');
    const search = page.getByRole('textbox', { name: 'Search companies' });
    await search.fill(t);
    await expect.poll(() => cells(page, acme.name)).toEqual([`acme${t}.io`, '1', '€500 · $1,000', 'Just now']);
    expect((await cells(page, empty.name)).slice(1, 3)).toEqual(['0', '—']);
    // The faint zero and dash are muted, not plain figures.
    expect(await row(page, empty.name).getByText('—').getAttribute('class')).toContain('text-muted-foreground');
    const total = (await companies()).length;
    expect(await page.getByText(`2 of ${total.toLocaleString('en-US')} companies`).count()).toBe(1);

    // The website matches too.
    await search.fill(`ACME${t}.IO`);
    await expect.poll(() => grid(page).getByRole('row').count()).toBe(2);
    await search.fill('zzqx');
    await page.getByText('No companies match “zzqx”').waitFor();
    await page.close();
  });

  it('sorts Contacts, Updated and Name locally, each ascending, descending, none', async () => {
    const t = tag();
    const a = await createCompany({ name: `Sort ${t} A` });
    const b = await createCompany({ name: `Sort ${t} B` });
    const c = await createCompany({ name: `Sort ${t} C` });
    for (const [co, n] of [
      [a, 1],
      [b, 3],
      [c, 2],
    ] as const) {
      for (let i = 0; i < n; i++) await invoke('contact_create', { input: { name: `S${t} ${co.name} ${i}`, companyId: co.id } });
    }
    // B is the newest change.
    await invoke('company_update', { id: b.id, patch: { website: 'b.example' } });
    await invoke('company_update', { id: a.id, patch: { website: 'a.example' } });
    const page = await open('/companies');
    await page.getByRole('textbox', { name: 'Search companies' }).fill(`Sort ${t}`);
    const names = async () => (await grid(page).getByRole('row').locator('[role=gridcell]:nth-child(2)').allTextContents()).map((x) => x.slice(-1));
    await expect.poll(names).toEqual(['A', 'B', 'C']);
    const cases: [string, string[], string[]][] = [
      ['Contacts', ['A', 'C', 'B'], ['B', 'C', 'A']],
      ['Name', ['A', 'B', 'C'], ['C', 'B', 'A']],
    ];
    for (const [col, asc, desc] of cases) {
      const header = page.getByRole('columnheader', { name: col });
      await header.getByRole('button').click();
      expect(await header.getAttribute('aria-sort')).toBe('ascending');
      await expect.poll(names).toEqual(asc);
      await header.getByRole('button').click();
      await expect.poll(names).toEqual(desc);
      await header.getByRole('button').click();
      expect(await header.getAttribute('aria-sort')).toBeNull();
      await expect.poll(names).toEqual(['A', 'B', 'C']);
    }
    // Updated: by `updatedAt`, which the backend keeps in seconds; A's edit came last.
    const updated = page.getByRole('columnheader', { name: 'Updated' });
    await updated.getByRole('button').click();
    await updated.getByRole('button').click();
    expect((await names())[0]).toBe('A');
    await page.close();
  });

  it('under a view query Name and Updated sort through the view; Save as view pins it with its count', async () => {
    const t = tag();
    await createCompany({ name: `Viewed ${t} one` });
    await createCompany({ name: `Viewed ${t} two` });
    const page = await open('/companies');
    const header = page.getByRole('columnheader', { name: 'Name' });
    const queries = sent(page, 'records_query');
    // Any sort makes the list a view query; the builder's sort is the plainest way in.
    await page.getByRole('button', { name: /^Filter/ }).click();
    await page.getByRole('combobox', { name: 'Sort by' }).selectOption({ label: 'Name' });
    await page.keyboard.press('Escape');
    await page.getByText('Filtered').waitFor();
    await expect.poll(() => queries.length).toBeGreaterThan(0);
    expect(await header.getAttribute('aria-sort')).toBe('ascending');
    expect(await page.getByRole('columnheader', { name: 'Contacts' }).getByRole('button').count()).toBe(0);
    await header.getByRole('button').click();
    await expect.poll(() => (queries.at(-1)?.spec as { sort: unknown[] })?.sort).toEqual([{ field: 'name', desc: true }]);
    expect(await header.getAttribute('aria-sort')).toBe('descending');

    await page.getByRole('button', { name: 'Save as view' }).click();
    const name = `Companies view ${t}`;
    await page.getByRole('textbox', { name: 'View name' }).fill(name);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/companies\?view=\d+$/);
    const id = Number((await page.evaluate(() => location.hash)).split('=')[1]);
    await page.getByRole('heading', { name: `Companies / ${name}` }).waitFor();
    const pinned = page.getByRole('navigation', { name: 'Sidebar' }).getByRole('link', { name: new RegExp(`^${name}`) });
    await pinned.waitFor();
    const total = (await companies()).length;
    await expect.poll(() => pinned.textContent()).toBe(`${name}${total.toLocaleString('en-US')}`);
    expect(await pinned.getAttribute('href')).toContain(`/companies?view=${id}`);
    await page.close();
  });

  it('shows "No companies yet" with "New company" when there are none', async () => {
    const page = await open('/companies', async (p) => {
      await p.route('**/invoke/get_bootstrap_data', async (route) => {
        const res = await route.fetch();
        const env = (await res.json()) as { ok: Record<string, unknown> };
        env.ok.companies = [];
        await route.fulfill({ response: res, body: JSON.stringify(env) });
      });
    });
    await page.getByText('No companies yet').waitFor();
    await page.getByRole('button', { name: 'New company' }).click();
    await page.getByRole('dialog', { name: 'New company' }).waitFor();
    await page.close();
  });

  it('deletes two selected companies with Backspace as two undo entries; Ctrl+Z twice restores both', async () => {
    const t = tag();
    const a = await createCompany({ name: `Gone ${t} A` });
    const b = await createCompany({ name: `Gone ${t} B` });
    const page = await open('/companies');
    await page.getByRole('textbox', { name: 'Search companies' }).fill(`Gone ${t}`);
    await row(page, a.name).click({ modifiers: ['Control'] });
    await row(page, b.name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Backspace');
    await page.getByText('No companies match').waitFor();
    await expect.poll(async () => (await companies()).filter((c) => c.id === a.id || c.id === b.id).length).toBe(0);
    // The backend may answer the test before the page has had the delete's answers and shown their toasts.
    await expect.poll(() => page.evaluate(() => document.querySelectorAll('[data-sonner-toast]').length)).toBeGreaterThanOrEqual(2);
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await companies()).filter((c) => c.id === a.id || c.id === b.id).length).toBe(1);
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await companies()).filter((c) => c.id === a.id || c.id === b.id).length).toBe(2);
    await expect.poll(() => grid(page).getByRole('row').count()).toBe(3);
    await page.close();
  });
});

describe('the new-company dialog', () => {
  it('waits for a name and the required fields, sends an empty website as null, and flashes the new row under the cursor', async () => {
    const def = (await invoke('field_def_save', { field: { entity: 'company', label: `Need ${tag()}`, type: 'text', required: true } })) as {
      id: number;
      key: string;
      label: string;
    };
    const key = def.key;
    try {
      const page = await open('/companies');
      const creates = sent(page, 'company_create');
      await page.getByRole('button', { name: /^New/ }).click();
      const dialog = page.getByRole('dialog', { name: 'New company' });
      const create = dialog.getByRole('button', { name: /Create company/ });
      expect(await create.isDisabled()).toBe(true);
      const name = `Fresh Co ${tag()}`;
      await dialog.getByLabel('Name').fill(name);
      expect(await create.isDisabled()).toBe(true);
      const field = dialog.getByRole('textbox', { name: def.label });
      await field.fill('yes');
      await field.press('Tab');
      await expect.poll(() => create.isDisabled()).toBe(false);
      await create.click();
      await dialog.waitFor({ state: 'detached' });
      expect(creates.at(-1)).toEqual({ input: { name, website: null, custom: { [key]: 'yes' } } });
      const r = row(page, name);
      await r.waitFor();
      expect(await r.getAttribute('aria-selected')).toBe('true');
      expect(await r.getAttribute('class')).toContain('flash-new');

      // A refused create keeps the dialog and what was typed.
      await page.route('**/invoke/company_create', (route) =>
        route.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'validation', message: 'Not this one' } }) }),
      );
      await page.getByRole('button', { name: /^New/ }).click();
      expect(await dialog.getByLabel('Name').inputValue()).toBe('');
      await dialog.getByLabel('Name').fill('Refused Co');
      await dialog.getByRole('textbox', { name: def.label }).fill('x');
      await dialog.getByRole('textbox', { name: def.label }).press('Tab');
      await dialog.getByRole('button', { name: /Create company/ }).click();
      await page.getByText('Not this one').waitFor();
      expect(await dialog.getByLabel('Name').inputValue()).toBe('Refused Co');
      await page.close();
    } finally {
      await invoke('field_def_archive', { id: def.id });
    }
  });
});

describe('the company sheet', () => {
  it('edits name and website, opens the site, lists contacts and deals, and closes to the list', async () => {
    const t = tag();
    const co = await createCompany({ name: `Sheet Co ${t}`, website: 'acme.io' });
    const bare = await createCompany({ name: `Bare Co ${t}` });
    const person = (await invoke('contact_create', { input: { name: `Sheet Person ${t}`, email: `p${t}@example.com`, companyId: co.id } })) as { id: number };
    await invoke('deal_create', { input: { title: `Sheet Deal ${t}`, stageId: open1().id, contactId: person.id, valueCents: 12_300 } });
    const page = await open(`/companies/${co.id}`);
    const sh = sheet(page);
    await sh.getByRole('region', { name: 'Deals' }).getByText(`Sheet Deal ${t}`).waitFor();
    expect(await sh.getByRole('region', { name: 'Deals' }).getByText(open1().name).count()).toBe(1);
    const contacts = sh.getByRole('region', { name: 'Contacts' });
    expect(await contacts.getByRole('heading').textContent()).toBe('Contacts');
    expect(await contacts.textContent()).toContain(`Sheet Person ${t}`);

    await sh.getByRole('button', { name: 'Website', exact: true }).click();
    const web = sh.getByRole('textbox', { name: 'Website' });
    await web.fill('http://old.example');
    await web.press('Enter');
    await expect.poll(async () => (await companies()).find((c) => c.id === co.id)?.website).toBe('http://old.example');
    await sh.getByRole('button', { name: 'Website', exact: true }).click();
    await expect.poll(() => opened(page)).toEqual(['https://acme.io', 'http://old.example']);
    await web.fill('');
    await web.press('Enter');
    await expect.poll(async () => (await companies()).find((c) => c.id === co.id)?.website ?? null).toBeNull();
    expect(await sh.getByRole('button', { name: 'Website', exact: true }).isDisabled()).toBe(true);

    // The name is required: a blank commit sends nothing and the name comes back.
    const updates = sent(page, 'company_update');
    const nameField = sh.getByRole('textbox', { name: 'Name' });
    await nameField.fill('  ');
    await nameField.press('Enter');
    await page.waitForTimeout(300);
    expect(updates).toEqual([]);
    expect(await nameField.inputValue()).toBe(co.name);

    await contacts.getByRole('button', { name: new RegExp(`Sheet Person ${t}`) }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/contacts/${person.id}`);

    await page.evaluate((id) => (location.hash = `#/companies/${id}`), bare.id);
    await sheet(page).getByText('No contacts at this company').waitFor();
    await sheet(page).getByText('No deals').waitFor();
    await sheet(page).getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/companies');

    // "Delete company" in More actions closes the sheet first, then deletes.
    await page.evaluate((id) => (location.hash = `#/companies/${id}`), bare.id);
    await sheet(page).getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Never share with AI' }).waitFor();
    await page.getByRole('menuitem', { name: 'Delete company' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/companies');
    await page.getByText(`Deleted ${bare.name}`).waitFor();
    expect((await companies()).some((c) => c.id === bare.id)).toBe(false);
    await page.close();
  });
});
