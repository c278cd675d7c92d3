import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

// The Templates settings section: placeholders inserted at the caret, the live preview and its
// warnings, saving and deleting; data made through commands.

let s: Session;
let myName = '';
beforeAll(async () => {
  s = await launch();
  myName = ((await invoke('settings_get')) as Record<string, string>).myName ?? '';
});
afterAll(async () => {
  await s.close();
  await invoke('settings_set', { key: 'myName', value: myName });
});

type Template = { id: number; kind: string; name: string; subject: string | null; body: string };
const templates = async () => (await invoke('template_list')) as Template[];
const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;

async function open(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#templates'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  return page;
}

describe('template editor', () => {
  it('inserts at the subject caret for e-mail templates and into the text for notes; saves only with a name and text', async () => {
    const name = `Intro ${uniq()}`;
    const page = await open();
    try {
      await page.locator('#templates').getByRole('button', { name: 'New template' }).click();
      const dialog = page.getByRole('dialog', { name: 'New template' });
      const save = dialog.getByRole('button', { name: 'Save template' });
      expect(await save.isDisabled()).toBe(true);
      const subject = dialog.getByRole('textbox', { name: 'Subject' });
      await subject.fill('Hello  today');
      await subject.evaluate((el: HTMLInputElement) => el.setSelectionRange(6, 6));
      await dialog.getByRole('button', { name: 'Insert field' }).click();
      await page.getByRole('menuitem', { name: 'First name' }).click();
      await expect.poll(() => subject.inputValue()).toBe('Hello {first_name|there} today');

      await dialog.getByRole('combobox', { name: 'Kind' }).selectOption('note');
      const text = dialog.getByRole('textbox', { name: 'Text' });
      await text.fill('Met ');
      await dialog.getByRole('button', { name: 'Insert field' }).click();
      await page.getByRole('menuitem', { name: 'First name' }).click();
      await expect.poll(() => text.inputValue()).toBe('Met {first_name|there}');

      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      await text.fill(' ');
      expect(await save.isDisabled()).toBe(true);
      await text.fill('Met {first_name|there}');
      await save.click();
      await dialog.waitFor({ state: 'detached' });
      const made = (await templates()).find((t) => t.name === name)!;
      expect([made.kind, made.body]).toEqual(['note', 'Met {first_name|there}']);

      // Deleting offers Undo, which brings it back.
      await page.getByRole('button', { name: `Delete ${name}` }).click();
      await expect.poll(async () => (await templates()).some((t) => t.name === name)).toBe(false);
      await page.locator('[data-sonner-toast]').getByRole('button', { name: 'Undo' }).first().click();
      await expect.poll(async () => (await templates()).some((t) => t.name === name)).toBe(true);
      const back = (await templates()).find((t) => t.name === name)!;
      await invoke('template_delete', { id: back.id });
    } finally {
      await page.close();
    }
  });

  it('warns about unknown fields, missing values and an empty name in the preview', async () => {
    const t = uniq();
    const key = `industry_${t}`;
    await invoke('field_def_save', { field: { entity: 'contact', key, label: `Industry ${t}`, type: 'text' } });
    const contact = (await invoke('contact_create', { input: { name: `Preview Person ${t}` } })) as { id: number; name: string };
    await invoke('settings_set', { key: 'myName', value: '' });
    const name = `Warn ${t}`;
    const made = (await invoke('template_save', { template: { id: null, kind: 'note', name, subject: null, body: `In {custom.${key}} {nope} from {my_name}` } })) as Template;
    const page = await open();
    try {
      await page.getByRole('button', { name: `Edit ${name}` }).click();
      const dialog = page.getByRole('dialog', { name: `Edit ${name}` });
      await dialog.getByRole('button', { name: 'Contact: No contact' }).click();
      await page.getByPlaceholder('Search contacts').fill(contact.name);
      await page.getByText(contact.name, { exact: true }).click();
      const notice = dialog.getByRole('status');
      await expect
        .poll(() => notice.textContent())
        .toBe(
          `Unknown field {nope} will show as written. No value for {custom.${key}}; add a fallback like {first_name|there}. Set your name and booking link in Settings ▸ Templates.`,
        );
      expect(await dialog.getByRole('region', { name: 'Preview' }).textContent()).toContain('{nope}');
    } finally {
      await page.close();
      await invoke('template_delete', { id: made.id });
    }
  });
});
