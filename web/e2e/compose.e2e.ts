import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, staticUrl, type Session } from './browser';

let s: Session;
const t = Date.now();
let ann: { id: number; name: string };
let industryKey: string;

beforeAll(async () => {
  s = await launch();
  await s.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: staticUrl() });
  industryKey = `sector${t}`;
  await invoke('field_def_save', { field: { entity: 'contact', key: industryKey, label: `Sector ${t}`, type: 'text' } });
  ann = (await invoke('contact_create', { input: { name: `Ann Lee${t}`, email: `ann-${t}@x.test`, custom: { [industryKey]: 'Retail' } } })) as typeof ann;
  await invoke('template_save', { template: { kind: 'email', name: `Odd ${t}`, subject: 'Hey', body: 'Hi {first_name}, {nope}' } });
  await invoke('template_save', { template: { kind: 'email', name: `Hello ${t}`, subject: 'Hello', body: 'Hi {first_name|there},' } });
  await invoke('snippet_save', { snippet: { id: null, shortcut: `sector`, body: `Sector: {custom.${industryKey}}` } });
});
afterAll(async () => {
  await s.close();
});

/** The frame's dialogs over the real store, on the route of `hash`; opened windows are recorded. */
async function open(hash = ''): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.addInitScript(() => {
    const w = window as unknown as { __opened: string[]; open: (u: string) => null };
    w.__opened = [];
    w.open = (u: string) => {
      w.__opened.push(u);
      return null;
    };
  });
  await page.goto(pageUrl('dist-e2e/e2e/dialogs.html', hash));
  await page.waitForFunction(() => (window as unknown as { qvReady?: boolean }).qvReady === true);
  return page;
}

const compose = (page: Page, contactId: number | null, dealId: number | null = null) =>
  page.evaluate(([c, d]) => (window as unknown as { qv: { openCompose(c: number | null, d: number | null): void } }).qv.openCompose(c, d), [contactId, dealId] as const);
const clipboard = (page: Page) => page.evaluate(() => navigator.clipboard.readText());

describe('the compose dialog', () => {
  it('renders templates, inserts a field, copies, and opens long drafts with the body on the clipboard', async () => {
    const page = await open();
    await compose(page, ann.id);
    const dialog = page.getByRole('dialog', { name: `Email ${ann.name}` });
    await dialog.getByText('Opens as a draft in your mail app, or copy the text').waitFor();
    expect(await dialog.getByRole('button', { name: 'Copy' }).isDisabled()).toBe(true);
    const template = dialog.getByRole('combobox', { name: 'Template' });
    const message = dialog.getByRole('textbox', { name: 'Message' });

    await template.selectOption({ label: `Odd ${t}` });
    await dialog.getByText('Unknown field {nope} will show as written.').waitFor();
    await template.selectOption({ label: `Hello ${t}` });
    await expect.poll(() => message.inputValue()).toBe(`Hi Ann,`);
    expect(await dialog.getByRole('textbox', { name: 'Subject' }).inputValue()).toBe('Hello');
    expect(await dialog.getByRole('status').count()).toBe(0);

    await dialog.getByRole('button', { name: 'Copy' }).click();
    await page.getByText('Copied. Paste it into your email.').waitFor();
    expect(await clipboard(page)).toBe('Subject: Hello\n\nHi Ann,');
    await dialog.getByRole('button', { name: 'Done' }).waitFor();
    await dialog.getByText('Sent it? Keep a record on the timeline.').waitFor();

    // The caret sits after "Hi "; the field goes there and the whole message is rendered again.
    await message.focus();
    await message.evaluate((el: HTMLTextAreaElement) => el.setSelectionRange(3, 3));
    await dialog.getByRole('button', { name: 'Insert field' }).click();
    await page.getByRole('menuitem', { name: 'Email' }).click();
    await expect.poll(() => message.inputValue()).toBe(`Hi ann-${t}@x.testAnn,`);

    const long = 'x'.repeat(2000);
    await message.fill(long);
    await dialog.getByRole('button', { name: 'Open in mail app' }).click();
    await page.getByText("The message is long, so it's on your clipboard").waitFor();
    await page.getByText('Paste it into the draft that just opened.').waitFor();
    expect(await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened)).toEqual([`mailto:ann-${t}@x.test?subject=Hello`]);
    expect(await clipboard(page)).toBe(long);
    await page.close();
  });

  it('logs the sent e-mail on the timeline and marks the contact contacted', async () => {
    const page = await open();
    await compose(page, ann.id);
    const dialog = page.getByRole('dialog', { name: `Email ${ann.name}` });
    await dialog.getByRole('combobox', { name: 'Template' }).selectOption({ label: `Hello ${t}` });
    await expect.poll(() => dialog.getByRole('textbox', { name: 'Message' }).inputValue()).toBe('Hi Ann,');
    await dialog.getByRole('button', { name: 'Open in mail app' }).click();
    expect(await page.evaluate(() => (window as unknown as { __opened: string[] }).__opened)).toEqual([`mailto:ann-${t}@x.test?subject=Hello&body=Hi%20Ann%2C`]);
    await dialog.getByRole('button', { name: 'Log this email' }).click();
    await page.getByText('Logged the email').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const acts = (await invoke('activities_for', { contactId: ann.id })) as { kind: string; direction: string; body: string; createdAt: number }[];
    const mail = acts.find((a) => a.kind === 'email');
    expect(mail).toMatchObject({ direction: 'out', body: 'Hello\n\nHi Ann,' });
    const contact = (await invoke('contact_get', { id: ann.id })) as { lastContactedAt: number | null };
    expect(contact.lastContactedAt).toBe(mail!.createdAt);
    const inStore = await page.evaluate(
      (id) =>
        (window as unknown as { qv: { appStore: { getState(): { contacts: { id: number; lastContactedAt: number | null }[] } } } }).qv.appStore
          .getState()
          .contacts.find((c) => c.id === id)?.lastContactedAt,
      ann.id,
    );
    expect(inStore).toBe(mail!.createdAt);
    await page.close();
  });
});

describe('snippets', () => {
  it('offers snippets at the caret; Return and Tab insert the filled text without submitting; Escape and blur close', async () => {
    const page = await open(`#/contacts/${ann.id}`);
    const note = page.getByRole('textbox', { name: 'Note', exact: true });
    const picker = page.getByRole('listbox', { name: 'Snippets' });
    await note.click();
    await note.pressSequentially('Dear all ;th');
    await picker.getByRole('option', { name: /;thanks/ }).waitFor();
    const [p, f] = [await picker.boundingBox(), await note.boundingBox()];
    expect(p!.x).toBeGreaterThan(f!.x + 40);
    expect(p!.x).toBeLessThan(f!.x + f!.width);
    expect(p!.y).toBeGreaterThan(f!.y);
    await page.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached' });
    expect(await note.inputValue()).toBe('Dear all Thanks so much for your time today, Ann.');

    const title = page.getByRole('textbox', { name: 'Note title' });
    await title.click();
    await title.pressSequentially('Re ;TH');
    await picker.waitFor();
    await page.keyboard.press('Enter');
    await expect.poll(() => title.inputValue()).toBe('Re Thanks so much for your time today, Ann.');
    expect(await page.evaluate(() => (window as unknown as { qvSubmits: number }).qvSubmits)).toBe(0);

    await note.fill('');
    await note.pressSequentially(';sec');
    await picker.waitFor();
    await page.keyboard.press('Tab');
    await expect.poll(() => note.inputValue()).toBe('Sector: Retail');

    await note.pressSequentially(' ;th');
    await picker.waitFor();
    await page.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    expect(await note.inputValue()).toBe('Sector: Retail ;th');

    await note.pressSequentially('a');
    await picker.waitFor();
    await title.focus();
    await picker.waitFor({ state: 'detached', timeout: 1000 });

    for (const typed of ['x;th', '; th']) {
      await note.fill('');
      await note.pressSequentially(typed);
      await page.waitForTimeout(50);
      expect(await picker.count()).toBe(0);
    }
    const plain = page.getByRole('textbox', { name: 'Plain text' });
    await plain.pressSequentially(' ;th');
    await page.waitForTimeout(50);
    expect(await picker.count()).toBe(0);
    await page.close();
  });
});
