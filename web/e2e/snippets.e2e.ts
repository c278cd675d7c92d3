import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

// The Snippets settings section, on data made through commands.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Snippet = { id: number; shortcut: string; body: string };
const snippets = async () => (await invoke('snippet_list')) as Snippet[];
const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;

async function open(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#snippets'));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  return page;
}

describe('snippets', () => {
  it('adds only with a shortcut and a text, and ";" here never opens the picker', async () => {
    const short = `t${uniq()}`;
    // A snippet the typed ";" would match anywhere else.
    const other = (await invoke('snippet_save', { snippet: { id: null, shortcut: `p${uniq()}`, body: 'Picked' } })) as Snippet;
    const page = await open();
    try {
      const section = page.locator('#snippets');
      const add = section.getByRole('button', { name: 'Add' });
      const shortcut = section.getByRole('textbox', { name: 'New shortcut' });
      const text = section.getByRole('textbox', { name: 'New snippet text' });
      expect(await add.isDisabled()).toBe(true);
      await shortcut.fill(short);
      expect(await add.isDisabled()).toBe(true);
      await text.fill('   ');
      expect(await add.isDisabled()).toBe(true);
      // Typing a semicolon and a known shortcut stays plain text.
      await text.fill('');
      await text.pressSequentially('Thanks ;p');
      await page.waitForTimeout(300);
      expect(await page.locator('[data-snippet-picker]').count()).toBe(0);
      expect(await add.isEnabled()).toBe(true);
      await add.click();
      await expect.poll(async () => (await snippets()).find((x) => x.shortcut === short)?.body).toBe('Thanks ;p');
      expect(await shortcut.inputValue()).toBe('');
      expect(await text.inputValue()).toBe('');
    } finally {
      await page.close();
      await invoke('snippet_delete', { id: other.id });
      const made = (await snippets()).find((x) => x.shortcut === short);
      if (made) await invoke('snippet_delete', { id: made.id });
    }
  });

  it('saves a changed body on leaving, never a cleared one, and deletes after asking', async () => {
    const short = `b${uniq()}`;
    const made = (await invoke('snippet_save', { snippet: { id: null, shortcut: short, body: 'Original' } })) as Snippet;
    const sent: string[] = [];
    const page = await open();
    page.on('request', (r) => {
      if (r.url().endsWith('/invoke/snippet_save')) sent.push(r.postData() ?? '');
    });
    try {
      const body = page.getByRole('textbox', { name: `;${short} text` });
      await body.fill('');
      await body.blur();
      await page.waitForTimeout(300);
      expect(sent).toEqual([]);
      expect((await snippets()).find((x) => x.id === made.id)?.body).toBe('Original');

      await body.fill('Changed');
      await body.blur();
      await expect.poll(async () => (await snippets()).find((x) => x.id === made.id)?.body).toBe('Changed');

      await page.getByRole('button', { name: `Delete ;${short}` }).click();
      const confirm = page.getByRole('alertdialog', { name: `Delete ;${short}?` });
      await confirm.getByRole('button', { name: 'Delete' }).click();
      await expect.poll(async () => (await snippets()).some((x) => x.id === made.id)).toBe(false);
    } finally {
      await page.close();
      if ((await snippets()).some((x) => x.id === made.id)) await invoke('snippet_delete', { id: made.id });
    }
  });
});
