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

type View = { id: number; name: string; sort: { field: string; desc: boolean }[]; layout: string };

async function open(viewId: number): Promise<Page> {
  const page = await s.newPage();
  await page.goto(pageUrl('dist/index.html', `#/pipeline?view=${viewId}`));
  await page.getByRole('region', { name: 'Lead' }).waitFor();
  return page;
}

const viewOf = async (id: number) => ((await invoke('view_list')) as View[]).find((v) => v.id === id)!;

describe('the tools of a view on the board', () => {
  it('counts the filters and sorts without tags or multi-select fields', async () => {
    const page = await open(7);
    await page.getByText('Filter · 2').waitFor();
    const sortBy = page.getByRole('combobox', { name: 'Sort by' });
    expect(await sortBy.inputValue()).toBe('value');
    expect(await page.getByRole('combobox', { name: 'Direction' }).inputValue()).toBe('desc');
    const options = await sortBy.locator('option').evaluateAll((els) => els.map((e) => (e as HTMLOptionElement).value));
    expect(options[0]).toBe('');
    expect(options).toContain('title');
    expect(options).not.toContain('tags');
    await page.close();
  });

  it('keeps the direction on another field, shows the chip and reverts', async () => {
    const page = await open(7);
    await page.getByRole('combobox', { name: 'Sort by' }).selectOption('title');
    expect(await page.getByRole('combobox', { name: 'Direction' }).inputValue()).toBe('desc');
    await page.getByText('Unsaved changes').waitFor();
    await page.getByRole('button', { name: 'Revert' }).click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });
    expect(await page.getByRole('combobox', { name: 'Sort by' }).inputValue()).toBe('value');
    await page.getByRole('combobox', { name: 'Sort by' }).selectOption('');
    await expect.poll(() => page.getByRole('combobox', { name: 'Direction' }).count()).toBe(0);
    await page.close();
  });

  it('saves the edits of a board view and drops the chip', async () => {
    const made = (await invoke('view_save', {
      view: { entity: 'deal', name: `Board view ${Date.now()}`, filters: [], sort: [{ field: 'value', desc: true }], columns: [], layout: 'board', pinned: true },
    })) as View;
    const page = await open(made.id);
    await page.getByRole('combobox', { name: 'Direction' }).selectOption('asc');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByText('Unsaved changes').waitFor({ state: 'detached' });
    const saved = await viewOf(made.id);
    expect(saved.sort).toEqual([{ field: 'value', desc: false }]);
    expect(saved.layout).toBe('board');
    await page.close();
  });

  it('saves the edits as a new pinned board view and opens it', async () => {
    const made = (await invoke('view_save', {
      view: { entity: 'deal', name: `Source ${Date.now()}`, filters: [], sort: [], columns: [], layout: 'board', pinned: false },
    })) as View;
    const page = await open(made.id);
    await page.getByRole('combobox', { name: 'Sort by' }).selectOption('title');
    await page.getByRole('button', { name: 'Save as new' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save as a view' });
    await dialog.getByText('Saved views sit in the sidebar, under their list').waitFor();
    const name = dialog.getByRole('textbox', { name: 'View name' });
    expect(await name.inputValue()).toBe(`${made.name} copy`);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => new URL(page.url()).hash).not.toBe(`#/pipeline?view=${made.id}`);
    expect(new URL(page.url()).hash).toMatch(/^#\/pipeline\?view=\d+$/);
    const id = Number(new URL(page.url()).hash.split('=')[1]);
    const copy = await viewOf(id);
    expect(copy).toMatchObject({ name: `${made.name} copy`, layout: 'board', pinned: true, sort: [{ field: 'title', desc: false }] });
    expect((await viewOf(made.id)).sort).toEqual([]);
    await page.getByRole('navigation').getByText(`${made.name} copy`).waitFor();
    await page.close();
  });
});
