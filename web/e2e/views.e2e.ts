import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await launch();
  // One open deal above the "High value" line, so the views below count something.
  const stages = (await invoke('stages_list')) as { id: number; kind: string }[];
  await invoke('deal_create', { input: { title: `Big deal ${Date.now()}`, stageId: stages.find((x) => x.kind === 'open')!.id, valueCents: 2_500_000 } });
});
afterAll(async () => {
  await s.close();
});

type Sort = { field: string; desc: boolean }[];
type View = { id: number; name: string; filters: unknown[]; sort: Sort; columns: string[]; layout: string; pinned: boolean; position: number };

const highValue = [
  { field: 'status', op: 'is', value: 'open' },
  { field: 'value', op: 'gt', value: 999999 },
];

let seq = 0;
/** A board view of its own, so tests that save never touch the built-in ones. */
async function boardView(over: Partial<View> = {}): Promise<View> {
  return (await invoke('view_save', {
    view: { entity: 'deal', name: `Board ${Date.now()}-${++seq}`, filters: highValue, sort: [{ field: 'value', desc: true }], columns: [], layout: 'board', pinned: true, ...over },
  })) as View;
}

async function open(viewId: number): Promise<Page> {
  const page = await s.newPage();
  await page.goto(pageUrl('dist/index.html', `#/pipeline?view=${viewId}`));
  await page.getByRole('region', { name: 'Lead' }).waitFor();
  return page;
}

/** Opens the filter builder; its trigger reads "Filter" or "Filter · n". */
async function builder(page: Page): Promise<Locator> {
  await page.getByRole('button', { name: /^Filter( · \d+)?$/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Filters' });
  await dialog.waitFor();
  return dialog;
}

const viewOf = async (id: number) => ((await invoke('view_list')) as View[]).find((v) => v.id === id);
const hash = (page: Page) => new URL(page.url()).hash;
const chip = (page: Page) => page.getByText('Unsaved changes');

async function saveAndWait(page: Page) {
  await page.keyboard.press('Escape');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await chip(page).waitFor({ state: 'detached' });
}

describe('the filter builder on the board', () => {
  it('shows view 7 emphasised, sorts without tags or multi-select fields, keeps the direction and reverts', async () => {
    const page = await open(7);
    const trigger = page.getByRole('button', { name: 'Filter · 2' });
    expect(await trigger.getAttribute('data-active')).toBe('true');
    const dialog = await builder(page);
    expect(await dialog.getByRole('group', { name: 'Status is' }).count()).toBe(1);
    expect(await dialog.getByRole('group', { name: 'Value is more than' }).count()).toBe(1);
    const sortBy = dialog.getByRole('combobox', { name: 'Sort by' });
    expect(await sortBy.inputValue()).toBe('value');
    expect(await dialog.getByRole('combobox', { name: 'Direction' }).inputValue()).toBe('desc');
    const options = await sortBy.locator('option').evaluateAll((els) => els.map((e) => (e as HTMLOptionElement).value));
    expect(options[0]).toBe('');
    expect(options).toContain('title');
    expect(options).not.toContain('tags');

    await sortBy.selectOption('title');
    expect(await dialog.getByRole('combobox', { name: 'Direction' }).inputValue()).toBe('desc');
    await dialog.getByRole('group', { name: 'Status is' }).getByRole('button', { name: 'Remove condition' }).click();
    await page.getByRole('button', { name: 'Filter · 1' }).waitFor();
    await page.keyboard.press('Escape');
    await chip(page).waitFor();
    await page.getByRole('button', { name: 'Revert' }).click();
    await chip(page).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Filter · 2' }).waitFor();
    const again = await builder(page);
    expect(await again.getByRole('combobox', { name: 'Sort by' }).inputValue()).toBe('value');
    await again.getByRole('combobox', { name: 'Sort by' }).selectOption('');
    await expect.poll(() => again.getByRole('combobox', { name: 'Direction' }).count()).toBe(0);
    expect((await viewOf(7))!.filters).toEqual(highValue);
    await page.close();
  });

  it('adds, groups with Or, removes back to a plain condition, drops a no-value operator’s value and reads money', async () => {
    const view = await boardView();
    const catalog = (await invoke('field_catalog', { entity: 'deal' })) as { key: string; label: string }[];
    const page = await open(view.id);
    const dialog = await builder(page);

    await dialog.getByRole('button', { name: 'Add filter' }).click();
    await page.getByRole('button', { name: 'Filter · 3' }).waitFor();
    const rows = dialog.getByRole('group').filter({ has: page.getByRole('combobox', { name: 'Field' }) });
    expect(await rows.nth(2).getByRole('combobox', { name: 'Field' }).inputValue()).toBe(catalog[0].key);

    await rows.nth(2).getByRole('button', { name: 'Or' }).click();
    const group = dialog.getByRole('group', { name: 'Any of' });
    await group.waitFor();
    expect(await group.getByRole('combobox', { name: 'Field' }).count()).toBe(2);
    expect(await group.getByText('or', { exact: true }).count()).toBe(1);
    await group.getByRole('button', { name: 'Remove condition' }).first().click();
    await group.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Filter · 3' }).waitFor();

    await dialog.getByRole('group', { name: 'Status is' }).getByRole('combobox', { name: 'Condition' }).selectOption('is_empty');
    await dialog.getByRole('group', { name: 'Status is empty' }).waitFor();
    await dialog.getByRole('group', { name: 'Value is more than' }).getByRole('textbox', { name: 'Value' }).fill('1,250.50');
    await saveAndWait(page);

    const saved = (await viewOf(view.id))!;
    expect(saved.filters).toHaveLength(3);
    expect(saved.filters[0]).toStrictEqual({ field: 'status', op: 'is_empty' });
    expect(saved.filters[1]).toEqual({ field: 'value', op: 'gt', value: 125050 });
    expect(saved.filters.some((f) => 'or' in (f as object))).toBe(false);
    expect(saved.filters[2]).toMatchObject({ field: catalog[0].key });
    await page.getByRole('button', { name: 'Filter · 3' }).waitFor();
    await page.close();
  });

  it('saves date words, numeric dates as numbers, and unreadable or zero days as 1', async () => {
    const jan1 = 1_767_225_600;
    const view = await boardView({
      filters: [
        { field: 'expected_close_at', op: 'before', value: 'today' },
        { field: 'expected_close_at', op: 'before', value: jan1 },
        { field: 'expected_close_at', op: 'within_last_days', value: 30 },
        { field: 'created_at', op: 'within_last_days', value: 30 },
      ],
    });
    const page = await open(view.id);
    const dialog = await builder(page);
    const rows = dialog.getByRole('group', { name: /is before$/ });
    await rows.nth(0).getByRole('combobox', { name: 'Date' }).selectOption('start_of_month');
    await rows.nth(1).getByRole('combobox', { name: 'Condition' }).selectOption('after');
    const days = dialog.getByRole('group', { name: /is within the last$/ });
    await days.nth(0).getByRole('textbox', { name: 'Days' }).fill('0');
    await days.nth(1).getByRole('textbox', { name: 'Days' }).fill('x');
    await saveAndWait(page);
    expect((await viewOf(view.id))!.filters).toEqual([
      { field: 'expected_close_at', op: 'before', value: 'start_of_month' },
      { field: 'expected_close_at', op: 'after', value: jan1 },
      { field: 'expected_close_at', op: 'within_last_days', value: 1 },
      { field: 'created_at', op: 'within_last_days', value: 1 },
    ]);
    await page.close();
  });

  it('a save the backend refuses shows its message and keeps the edits and the chip', async () => {
    const key = `region${Date.now()}`;
    const field = (await invoke('field_def_save', { field: { entity: 'deal', key, label: `Region ${key}`, type: 'text' } })) as { id: number };
    const view = await boardView();
    const page = await open(view.id);
    const dialog = await builder(page);
    await dialog.getByRole('group', { name: 'Status is' }).getByRole('combobox', { name: 'Field' }).selectOption(key);
    const row = dialog.getByRole('group', { name: `Region ${key} contains` });
    await row.getByRole('textbox', { name: 'Value' }).fill('South');
    await page.keyboard.press('Escape');
    await invoke('field_def_archive', { id: field.id });
    const edited = [{ field: key, op: 'contains', value: 'South' }, highValue[1]];
    let refusal = '';
    try {
      await invoke('view_save', { view: { ...view, filters: edited } });
    } catch (e) {
      refusal = (e as Error).message.replace(/^view_save: /, '');
    }
    expect(refusal).not.toBe('');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    // The board's own query on the edited filters may fail with the same words.
    await page.getByText(refusal).first().waitFor();
    expect(await chip(page).count()).toBe(1);
    expect((await viewOf(view.id))!.filters).toEqual(highValue);
    const again = await builder(page);
    expect(await again.getByRole('textbox', { name: 'Value' }).first().inputValue()).toBe('South');
    await page.close();
  });
});

describe('saving and the view actions', () => {
  it('saves as new: a pinned board view on its own route, shown in the sidebar with its count', async () => {
    const made = await boardView({ pinned: false });
    const page = await open(made.id);
    const dialog0 = await builder(page);
    await dialog0.getByRole('combobox', { name: 'Sort by' }).selectOption('title');
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: 'Save as new' }).click();
    const dialog = page.getByRole('dialog', { name: 'Save as a view' });
    await dialog.getByText('Saved views sit in the sidebar, under their list').waitFor();
    const name = dialog.getByRole('textbox', { name: 'View name' });
    expect(await name.inputValue()).toBe(`${made.name} copy`);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => hash(page)).not.toBe(`#/pipeline?view=${made.id}`);
    expect(hash(page)).toMatch(/^#\/pipeline\?view=\d+$/);
    const id = Number(hash(page).split('=')[1]);
    expect(await viewOf(id)).toMatchObject({ name: `${made.name} copy`, layout: 'board', pinned: true, filters: highValue, sort: [{ field: 'title', desc: true }] });
    expect((await viewOf(made.id))!.sort).toEqual([{ field: 'value', desc: true }]);
    const link = page.getByRole('navigation', { name: 'Sidebar' }).getByRole('link', { name: new RegExp(`^${made.name} copy`) });
    await expect.poll(() => link.textContent()).toMatch(new RegExp(`^${made.name} copy\\d+$`));
    expect(await chip(page).count()).toBe(0);
    await page.close();
  });

  it('renames, pins, duplicates onto the board and moves among the deal views', async () => {
    const view = await boardView();
    const page = await open(view.id);
    const act = async (item: string) => {
      await page.getByRole('button', { name: 'View actions' }).click();
      await page.getByRole('menuitem', { name: item }).click();
    };

    await act('Rename view…');
    const rename = page.getByRole('dialog', { name: 'Rename view' });
    await rename.getByRole('textbox', { name: 'View name' }).fill(`${view.name} renamed`);
    await rename.getByRole('button', { name: 'Save' }).click();
    await rename.waitFor({ state: 'detached' });
    await expect.poll(async () => (await viewOf(view.id))!.name).toBe(`${view.name} renamed`);

    await act('Unpin from sidebar');
    await expect.poll(async () => (await viewOf(view.id))!.pinned).toBe(false);
    await act('Pin to sidebar');
    await expect.poll(async () => (await viewOf(view.id))!.pinned).toBe(true);

    // The newest view sits last: Move down is disabled, Move up swaps it with its neighbour.
    const order = async () =>
      ((await invoke('view_list')) as View[])
        .filter((v) => v.id > 0 && (v as unknown as { entity: string }).entity === 'deal')
        .sort((a, b) => a.position - b.position || a.id - b.id)
        .map((v) => v.id);
    const before = await order();
    expect(before.at(-1)).toBe(view.id);
    await page.getByRole('button', { name: 'View actions' }).click();
    expect(await page.getByRole('menuitem', { name: 'Move down' }).getAttribute('aria-disabled')).toBe('true');
    await page.getByRole('menuitem', { name: 'Move up' }).click();
    await expect.poll(order).toEqual([...before.slice(0, -2), view.id, before.at(-2)]);

    await act('Duplicate…');
    const dup = page.getByRole('dialog', { name: 'Save as a view' });
    expect(await dup.getByRole('textbox', { name: 'View name' }).inputValue()).toBe(`${view.name} renamed copy`);
    await dup.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => hash(page)).not.toBe(`#/pipeline?view=${view.id}`);
    expect(hash(page)).toMatch(/^#\/pipeline\?view=\d+$/);
    const copy = (await viewOf(Number(hash(page).split('=')[1])))!;
    expect(copy).toMatchObject({ name: `${view.name} renamed copy`, layout: 'board', pinned: true, filters: highValue });
    await page.close();
  });

  it('shows a board view as a table on the deals route', async () => {
    const view = await boardView();
    const page = await open(view.id);
    await page.getByRole('button', { name: 'View actions' }).click();
    await page.getByRole('menuitem', { name: 'Show as a table' }).click();
    await expect.poll(() => hash(page)).toBe(`#/deals?view=${view.id}`);
    expect((await viewOf(view.id))!.layout).toBe('table');
    await page.close();
  });

  it('deletes the view, opens the deals list, and Ctrl+Z saves a copy that the sidebar counts', async () => {
    const view = await boardView({ sort: [{ field: 'title', desc: false }], columns: ['title', 'value'] });
    const page = await open(view.id);
    await page.getByRole('button', { name: 'View actions' }).click();
    await page.getByRole('menuitem', { name: 'Delete view' }).click();
    await expect.poll(() => hash(page)).toBe('#/deals');
    await page.getByText(`Deleted the view ${view.name}`).waitFor();
    expect(await viewOf(view.id)).toBeUndefined();

    await page.keyboard.press('Control+z');
    const restored = async () => ((await invoke('view_list')) as View[]).find((v) => v.name === view.name);
    await expect.poll(restored).toBeDefined();
    const copy = (await restored())!;
    // Saved as a new view; SQLite may hand the freed id out again.
    expect(((await invoke('view_list')) as View[]).filter((v) => v.name === view.name)).toHaveLength(1);
    expect(copy).toMatchObject({ filters: view.filters, sort: view.sort, columns: view.columns, layout: 'board', pinned: true });
    const link = page.getByRole('navigation', { name: 'Sidebar' }).getByRole('link', { name: new RegExp(`^${view.name}`) });
    await expect.poll(() => link.textContent()).toMatch(new RegExp(`^${view.name}\\d+$`));
    await page.close();
  });
});
