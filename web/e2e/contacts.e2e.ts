import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, sent, type Session } from './browser';

// The contacts list, the contact sheet and the new-contact dialog against the real backend.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Contact = { id: number; name: string; email: string | null; phone: string | null; title: string | null; tagIds: number[]; lastContactedAt: number | null };
const tag = () => `${Date.now()}${Math.floor(Math.random() * 1000)}`;
const createContact = (input: Record<string, unknown>) => invoke('contact_create', { input }) as Promise<Contact>;
const getContact = (id: number) => invoke('contact_get', { id }) as Promise<Contact>;

async function open(hash: string, init?: (page: Page) => Promise<void>): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  // Links the page opens are recorded instead of followed.
  await page.addInitScript(() => {
    (window as unknown as { __opened: string[] }).__opened = [];
    window.open = ((url: string) => {
      (window as unknown as { __opened: string[] }).__opened.push(String(url));
      return null;
    }) as typeof window.open;
  });
  if (init) await init(page);
  await page.goto(pageUrl('dist/index.html', `#${hash}`));
  await page.getByRole('main', { name: 'Contacts' }).waitFor();
  return page;
}
const sheet = (page: Page) => page.getByRole('dialog', { name: 'Contact' });
const opened = (page: Page) => page.evaluate(() => (window as unknown as { __opened: string[] }).__opened);
async function commit(page: Page, label: string, text: string) {
  const f = sheet(page).getByRole('textbox', { name: label, exact: true });
  await f.fill(text);
  await f.press('Enter');
}

describe('the contact sheet', () => {
  it('shows the name before the full contact, then phone and title; a missing contact closes', async () => {
    const c = await createContact({ name: `Held Back ${tag()}`, phone: '+1 (555) 010-2000', title: 'Buyer', email: 'held@example.com' });
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    const page = await open('/contacts', async (p) => {
      await p.route('**/invoke/contact_get', async (route) => {
        await held;
        await route.continue();
      });
    });
    await page.evaluate((id) => (location.hash = `#/contacts/${id}`), c.id);
    await sheet(page).waitFor();
    expect(await sheet(page).getByRole('textbox', { name: 'Name' }).inputValue()).toBe(c.name);
    expect(await sheet(page).getByRole('textbox', { name: 'Phone' }).inputValue()).toBe('');
    release();
    await expect.poll(() => sheet(page).getByRole('textbox', { name: 'Phone' }).inputValue()).toBe('+1 (555) 010-2000');
    expect(await sheet(page).getByRole('textbox', { name: 'Title' }).inputValue()).toBe('Buyer');

    await sheet(page).getByRole('button', { name: 'Call' }).click();
    await sheet(page).getByRole('button', { name: 'Email', exact: true }).click();
    await expect.poll(() => opened(page)).toEqual(['tel:+15550102000', 'mailto:held@example.com']);

    await commit(page, 'Email', '');
    await expect.poll(async () => (await getContact(c.id)).email).toBeNull();
    expect(await sheet(page).getByRole('button', { name: 'Email', exact: true }).isDisabled()).toBe(true);

    const updates = sent(page, 'contact_update');
    await commit(page, 'Name', '   ');
    await page.waitForTimeout(300);
    expect(updates).toEqual([]);
    expect(await sheet(page).getByRole('textbox', { name: 'Name' }).inputValue()).toBe(c.name);

    await page.evaluate(() => (location.hash = '#/contacts/999999'));
    await page.getByText('This contact no longer exists').waitFor();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/contacts');
    await page.close();
  });

  it('a refused commit restores the row and the sheet with the toast', async () => {
    const a = await createContact({ name: `Refused ${tag()}`, email: `ref${tag()}@example.com` });
    const page = await open(`/contacts/${a.id}`);
    await sheet(page).getByRole('textbox', { name: 'Phone' }).waitFor();
    await page.route('**/invoke/contact_update', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'validation', message: 'Nope, not that' } }) }),
    );
    await commit(page, 'Name', 'Someone Else');
    await page.getByText('Nope, not that').waitFor();
    await expect.poll(() => sheet(page).getByRole('textbox', { name: 'Name' }).inputValue()).toBe(a.name);
    expect(await page.getByRole('row', { name: new RegExp(a.name) }).count()).toBeGreaterThan(0);
    expect(await page.getByRole('row', { name: /Someone Else/ }).count()).toBe(0);
    await page.close();
  });

  it('scores with a breakdown, tags with #, quick-adds a deal and a follow-up, logs a call', async () => {
    const c = await createContact({ name: `Busy ${tag()}`, email: `busy${tag()}@example.com` });
    const page = await open(`/contacts/${c.id}?log=call`);
    const meter = sheet(page).getByRole('meter', { name: /^Score \d+ out of 100$/ });
    await pointUntil(page, meter, page.locator('[data-score-card]').getByText('Score', { exact: true }));

    const name = `vip${tag()}`;
    await sheet(page).getByRole('button', { name: 'Tag' }).click();
    await page.getByPlaceholder('Find or create a tag').fill(`#${name}`);
    await page.getByRole('option', { name: `Create “${name}”` }).click();
    await sheet(page)
      .getByRole('button', { name: `Remove ${name}` })
      .waitFor();
    await expect.poll(async () => (await getContact(c.id)).tagIds.length).toBe(1);
    await page.keyboard.press('Escape');
    await sheet(page)
      .getByRole('button', { name: `Remove ${name}` })
      .click();
    await expect.poll(async () => (await getContact(c.id)).tagIds.length).toBe(0);

    await sheet(page).getByRole('button', { name: 'Deal', exact: true }).click();
    await sheet(page).getByRole('textbox', { name: 'Deal title' }).fill('Website');
    await sheet(page).getByRole('textbox', { name: 'Value' }).fill('4.5k');
    await sheet(page).getByRole('button', { name: 'Add', exact: true }).click();
    await sheet(page).getByRole('region', { name: 'Deals' }).getByText('Website').waitFor();
    const deals = (await invoke('deals_for_contact', { contactId: c.id })) as { title: string; valueCents: number; contactId: number; stageId: number }[];
    expect(deals.map((d) => [d.title, d.valueCents, d.contactId])).toEqual([['Website', 450_000, c.id]]);

    await sheet(page).getByRole('button', { name: 'Follow-up', exact: true }).click();
    await sheet(page).getByRole('textbox', { name: 'What to do (optional)' }).fill('Send deck');
    const due = sheet(page).getByRole('textbox', { name: 'Follow-up due' });
    await due.fill('tomorrow 3pm');
    await due.press('Enter');
    await sheet(page).getByRole('region', { name: 'Follow-ups' }).getByText('Send deck').waitFor();
    const f = ((await invoke('followups_list', { range: 'active' })) as { note: string | null; contactId: number; dueAt: number }[]).find((x) => x.contactId === c.id)!;
    const when = await page.evaluate((s) => {
      const d = new Date(s * 1000);
      const t = new Date();
      t.setDate(t.getDate() + 1);
      return [d.toDateString() === t.toDateString(), d.getHours(), d.getMinutes()];
    }, f.dueAt);
    expect([f.note, ...when]).toEqual(['Send deck', true, 15, 0]);

    const timeline = sheet(page).getByRole('region', { name: 'Timeline' });
    expect(await timeline.getByRole('tab', { name: 'Call' }).getAttribute('aria-selected')).toBe('true');
    await timeline.getByRole('button', { name: 'Log call' }).click();
    await expect.poll(async () => (await getContact(c.id)).lastContactedAt).not.toBeNull();
    await page.getByRole('button', { name: 'Close' }).first().click();
    await page
      .getByRole('row', { name: new RegExp(c.name) })
      .getByText('Just now')
      .waitFor();
    await page.close();
  });

  it('the deal sheet’s contact picker lists the two opened contacts, most recent first', async () => {
    const a = await createContact({ name: `Recent A ${tag()}` });
    const b = await createContact({ name: `Recent B ${tag()}` });
    const page = await open(`/contacts/${a.id}`);
    await sheet(page).getByRole('textbox', { name: 'Phone' }).waitFor();
    await page.evaluate((id) => (location.hash = `#/contacts/${id}`), b.id);
    await expect.poll(() => sheet(page).getByRole('textbox', { name: 'Name' }).inputValue()).toBe(b.name);
    const stages = (await invoke('stages_list')) as { id: number; kind: string }[];
    const d = (await invoke('deal_create', { input: { title: 'Picker deal', stageId: stages.find((x) => x.kind === 'open')!.id } })) as { id: number };
    await page.evaluate((id) => (location.hash = `#/pipeline?deal=${id}`), d.id);
    await page
      .getByRole('dialog', { name: 'Deal' })
      .getByRole('button', { name: /^Contact: / })
      .click();
    const options = await page.locator('[cmdk-list]').getByRole('option').allTextContents();
    expect(options.map((o) => o.replace(/\s+$/, ''))).toEqual([b.name, a.name]);
    await page.close();
  });
});

describe('the contacts list', () => {
  it('searches with a “no match” text and cycles the Name sort', async () => {
    const page = await open('/contacts');
    const search = page.getByRole('textbox', { name: 'Search contacts' });
    await search.fill('zzqx');
    await page.getByText('No contacts match “zzqx”').waitFor();
    await search.press('Escape');
    const rows = page.getByRole('grid', { name: 'Contacts' }).getByRole('row');
    await rows.nth(1).waitFor();
    const names = async () => (await rows.locator('[role=gridcell]:nth-child(2)').allTextContents()).slice(0, 5);
    const first = await names();
    const header = page.getByRole('columnheader', { name: 'Name' });
    await header.getByRole('button').click();
    expect(await header.getAttribute('aria-sort')).toBe('ascending');
    expect(await names()).toEqual(first);
    await header.getByRole('button').click();
    expect(await header.getAttribute('aria-sort')).toBe('descending');
    await expect.poll(names).not.toEqual(first);
    await header.getByRole('button').click();
    expect(await header.getAttribute('aria-sort')).toBeNull();
    await expect.poll(names).toEqual(first);
    await page.close();
  });

  it('unticking Email hides it and keeps the choice after a reload', async () => {
    const page = await open('/contacts');
    await page.evaluate(() => localStorage.removeItem('quorvane.contacts.columns'));
    await page.getByRole('button', { name: 'Columns' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Email' }).click();
    await page.keyboard.press('Escape');
    expect(await page.getByRole('columnheader', { name: 'Email' }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('quorvane.contacts.columns'))).toBe('["email"]');
    await page.reload();
    await page.getByRole('columnheader', { name: 'Name' }).waitFor();
    expect(await page.getByRole('columnheader', { name: 'Email' }).count()).toBe(0);
    await page.evaluate(() => localStorage.removeItem('quorvane.contacts.columns'));
    await page.close();
  });

  it('with a saved view, unticking every column leaves Name and the view unsaved', async () => {
    const v = (await invoke('view_save', {
      view: { entity: 'contact', name: `Cols ${tag()}`, filters: [], sort: [{ field: 'name', desc: false }], columns: ['email', 'company'], pinned: false, layout: 'table' },
    })) as { id: number };
    const page = await open(`/contacts?view=${v.id}`);
    const headers = () => page.getByRole('columnheader').allTextContents();
    await expect.poll(headers).toEqual(['', 'Email', 'Company']);
    await page.getByRole('button', { name: 'Columns' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Email' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'Company' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(headers).toEqual(['', 'Name']);
    await page.getByText('Unsaved changes').waitFor();
    await page.close();
  });

  it('Backspace deletes the cursor row and Ctrl+Z brings it back; two selected rows are tagged and deleted together', async () => {
    const t = tag();
    const a = await createContact({ name: `Bulk ${t} A` });
    const b = await createContact({ name: `Bulk ${t} B` });
    const c = await createContact({ name: `Bulk ${t} C` });
    const label = `bulk${t}`;
    await invoke('tag_create', { name: label });
    const page = await open('/contacts');
    const search = page.getByRole('textbox', { name: 'Search contacts' });
    await search.fill(`Bulk ${t}`);
    const row = (n: string) => page.getByRole('row', { name: new RegExp(n) });
    await row(c.name).waitFor();
    await search.press('ArrowDown');
    await page.keyboard.press('Backspace');
    await row(a.name).waitFor({ state: 'detached' });
    // The row leaves at once; the undo exists once the backend has answered and its toast shows.
    await page
      .locator('[data-sonner-toast]')
      .filter({ hasText: `Deleted ${a.name}` })
      .waitFor();
    await page.keyboard.press('Control+z');
    await row(a.name).waitFor();

    await page.keyboard.press('Escape');
    await row(b.name).click({ modifiers: ['Control'] });
    await row(c.name).click({ modifiers: ['Control'] });
    const bar = page.getByRole('toolbar', { name: 'Selection' });
    await bar.getByText('2 selected').waitFor();
    await bar.getByRole('button', { name: 'Add tag' }).click();
    await page.getByRole('menuitem', { name: label, exact: true }).click();
    await expect.poll(async () => [(await getContact(b.id)).tagIds.length, (await getContact(c.id)).tagIds.length]).toEqual([1, 1]);
    await bar.getByRole('button', { name: 'Export' }).click();
    const exp = page.getByRole('dialog', { name: 'Export CSV' });
    await exp.getByText('Current filter (2)').waitFor();
    await exp.getByRole('button', { name: 'Close' }).click();
    await exp.waitFor({ state: 'detached' });
    await bar.getByRole('button', { name: 'Delete' }).click();
    await page.getByText('Deleted 2 contacts').waitFor();
    await row(b.name).waitFor({ state: 'detached' });
    await row(c.name).waitFor({ state: 'detached' });
    await page.close();
  });

  it('a filter without a view shows “Filtered”; Save as view opens the pinned view', async () => {
    const page = await open('/contacts');
    await page.getByRole('button', { name: /^Filter/ }).click();
    await page.getByRole('button', { name: 'Add filter' }).click();
    await page.keyboard.press('Escape');
    await page.getByText('Filtered').waitFor();
    await page.getByRole('button', { name: 'Save as view' }).click();
    const name = `People ${tag()}`;
    await page.getByRole('textbox', { name: 'View name' }).fill(name);
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/contacts\?view=\d+$/);
    await page.getByRole('heading', { name: `Contacts / ${name}` }).waitFor();
    await page.getByRole('navigation').getByText(name).waitFor();
    await page.close();
  });
});

describe('the new-contact dialog', () => {
  it('validates, warns about a known address without blocking, and puts the cursor on the new row', async () => {
    const known = await createContact({ name: `Known ${tag()}`, email: `known${tag()}@example.com` });
    const page = await open('/contacts');
    await page.getByRole('button', { name: /^New/ }).click();
    const dlg = page.getByRole('dialog', { name: 'New contact' });
    const create = dlg.getByRole('button', { name: 'Create contact' });
    await create.click();
    await dlg.getByText('Name is required').waitFor();
    await dlg.getByLabel('Email').fill('anna@');
    await create.click();
    await dlg.getByText("That doesn't look like an email address").waitFor();
    await dlg.getByLabel('Email').fill(known.email!);
    await dlg.getByText('A contact with this email already exists').waitFor();
    const name = `Fresh ${tag()}`;
    await dlg.getByLabel('Name').fill(name);
    await create.click();
    await dlg.waitFor({ state: 'detached' });
    const row = page.getByRole('row', { name: new RegExp(name) });
    await row.waitFor();
    expect(await row.getAttribute('aria-selected')).toBe('true');
    expect(await row.getAttribute('class')).toContain('flash-new');
    await page.close();
  });

  it('keeps Create disabled while a required custom field is empty', async () => {
    const f = (await invoke('field_def_save', { field: { entity: 'contact', label: `Region ${tag()}`, type: 'text', required: true } })) as { id: number; label: string };
    try {
      const page = await open('/contacts');
      await page.getByRole('button', { name: /^New/ }).click();
      const dlg = page.getByRole('dialog', { name: 'New contact' });
      const create = dlg.getByRole('button', { name: 'Create contact' });
      expect(await create.isDisabled()).toBe(true);
      await pointUntil(page, create, page.getByRole('tooltip', { name: `Fill in ${f.label}` }));
      const box = dlg.getByRole('textbox', { name: f.label });
      await box.fill('North');
      await box.press('Tab');
      await expect.poll(() => create.isDisabled()).toBe(false);
      await page.close();
    } finally {
      await invoke('field_def_archive', { id: f.id });
    }
  });
});
