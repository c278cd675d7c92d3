import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, type Session } from './browser';

// The follow-ups list and the follow-up dialog against the real backend. Other files leave
// follow-ups behind, so most pages here see only the follow-ups of their own contact: the
// bootstrap and `followups_list` answers are narrowed to it on the way in.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type F = {
  id: number;
  contactId: number | null;
  dueAt: number;
  doneAt: number | null;
  note: string | null;
  kind: string;
  repeat: Record<string, unknown> | null;
  repeatUntil: number | null;
};
const tag = () => `${Date.now()}${Math.floor(Math.random() * 1000)}`;
const now = () => Math.floor(Date.now() / 1000);
const contact = async () => (await invoke('contact_create', { input: { name: `Follow ${tag()}` } })) as { id: number; name: string };
const create = (input: Record<string, unknown>) => invoke('followup_create', { input }) as Promise<F>;
const all = async () => (await invoke('followups_list', { range: 'all' })) as F[];
const get = async (id: number) => (await all()).find((f) => f.id === id);

type Narrow = { contactId: number; tweak?: (f: F) => F; empty?: boolean };

async function open(hash: string, narrow?: Narrow, init?: (p: Page) => Promise<void>): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  if (narrow) {
    const keep = (list: F[]) => (narrow.empty ? [] : list.filter((f) => f.contactId === narrow.contactId).map(narrow.tweak ?? ((f) => f)));
    await page.route('**/invoke/get_bootstrap_data', async (route) => {
      const res = await route.fetch();
      const env = await res.json();
      env.ok.followups = keep(env.ok.followups ?? []);
      await route.fulfill({ response: res, json: env });
    });
    await page.route('**/invoke/followups_list', async (route) => {
      const res = await route.fetch();
      const env = await res.json();
      if (env.ok) env.ok = keep(env.ok);
      await route.fulfill({ response: res, json: env });
    });
  }
  if (init) await init(page);
  await page.goto(pageUrl('dist/index.html', `#${hash}`));
  await page.getByRole('main', { name: 'Follow-ups' }).waitFor();
  return page;
}
const row = (page: Page, note: string) => page.getByRole('row', { name: note, exact: true });
const cursorRow = (page: Page) => page.locator('[role="row"][aria-selected="true"]');
const cursorNote = async (page: Page) => ((await cursorRow(page).count()) === 0 ? null : await cursorRow(page).getAttribute('aria-label'));
const dialog = (page: Page, name: string) => page.getByRole('dialog', { name });
/** The page's own local-time instant, in Unix seconds. */
const localAt = (page: Page, days: number, h: number, m = 0) =>
  page.evaluate(
    ([d, hh, mm]) => {
      const t = new Date();
      t.setDate(t.getDate() + d);
      t.setHours(hh, mm, 0, 0);
      return Math.floor(t.getTime() / 1000);
    },
    [days, h, m] as const,
  );

describe('the follow-ups list', () => {
  it('counts open and overdue, shows the groups in order, and the legend', async () => {
    const c = await contact();
    const t = tag();
    await create({ contactId: c.id, note: `late ${t}`, dueAt: now() - 3600 });
    await create({ contactId: c.id, note: `later ${t}`, dueAt: now() + 3 * 86_400 });
    const done = await create({ contactId: c.id, note: `done ${t}`, dueAt: now() - 7200 });
    await invoke('followup_complete', { id: done.id, done: true });
    const page = await open('/followups', { contactId: c.id });
    await page.getByText('2 open, 1 overdue').waitFor();
    const order = await page
      .getByRole('grid', { name: 'Follow-ups' })
      .evaluate((g) => [...g.querySelectorAll('[role="heading"], [role="row"]')].map((e) => e.getAttribute('aria-label') ?? e.textContent));
    expect(order).toEqual(['Overdue1', `late ${t}`, 'Upcoming1', `later ${t}`, 'Done1', `done ${t}`]);
    expect(await row(page, `done ${t}`).getByRole('checkbox', { name: 'Mark not done' }).getAttribute('aria-checked')).toBe('true');
    for (const key of ['E', 'S', '↵', '⌫']) await page.getByLabel('Keys').getByText(key, { exact: true }).waitFor();
    await page.close();

    // The whole list, unnarrowed: the subtitle counts what the backend holds.
    const whole = await open('/followups');
    const active = (await invoke('followups_list', { range: 'active' })) as F[];
    const open_ = active.filter((f) => f.doneAt == null);
    const overdue = open_.filter((f) => f.dueAt < now()).length;
    await whole.getByText(`${open_.length} open, ${overdue} overdue`).waitFor();
    await whole.close();
  });

  it('says when there is nothing to follow up on; its button and Ctrl+N open the new dialog', async () => {
    const c = await contact();
    const page = await open('/followups', { contactId: c.id, empty: true });
    await page.getByText('Nothing to follow up on').waitFor();
    await page.getByRole('button', { name: 'New follow-up' }).click();
    await dialog(page, 'New follow-up').waitFor();
    await page.keyboard.press('Escape');
    await dialog(page, 'New follow-up').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+n');
    await dialog(page, 'New follow-up').waitFor();
    await page.close();
  });

  it('E completes with Undo and moves the cursor to the next open row, else the previous, else nowhere', async () => {
    const c = await contact();
    const t = tag();
    const a = await create({ contactId: c.id, note: `first ${t}`, dueAt: now() - 600 });
    const b = await create({ contactId: c.id, note: `second ${t}`, dueAt: now() + 86_400 });
    const page = await open('/followups', { contactId: c.id });
    await row(page, `first ${t}`).click();
    expect(await cursorNote(page)).toBe(`first ${t}`);
    await page.keyboard.press('e');
    await expect.poll(() => cursorNote(page)).toBe(`second ${t}`);
    await page.getByText('Completed follow-up').waitFor();
    await expect.poll(async () => (await get(a.id))?.doneAt != null).toBe(true);
    await page.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => (await get(a.id))?.doneAt).toBeNull();
    await row(page, `first ${t}`).getByRole('checkbox', { name: 'Complete (E)' }).waitFor();

    // The last open row: the cursor goes back to the open one before it.
    await page.keyboard.press('e');
    await expect.poll(() => cursorNote(page)).toBe(`first ${t}`);
    await expect.poll(async () => (await get(b.id))?.doneAt != null).toBe(true);
    // The only open row: the cursor goes nowhere; E on a done row does nothing.
    await page.keyboard.press('e');
    await expect.poll(() => cursorNote(page)).toBeNull();
    await expect.poll(async () => (await get(a.id))?.doneAt != null).toBe(true);
    await row(page, `second ${t}`).click();
    await page.keyboard.press('e');
    await page.waitForTimeout(300);
    expect((await get(b.id))?.doneAt).not.toBeNull();
    await page.close();
  });

  it('completing a weekly follow-up shows its next occurrence after the reload', async () => {
    const c = await contact();
    const note = `weekly ${tag()}`;
    const dueAt = now() + 3600;
    const day = new Date(dueAt * 1000).getDay();
    await create({ contactId: c.id, note, dueAt, repeat: { freq: 'weekly', interval: 1, weekdays: [day] } });
    const page = await open('/followups', { contactId: c.id });
    await pointUntil(page, row(page, note).getByLabel('Repeats'), page.getByText('Weekly on ').first());
    await row(page, note).getByRole('checkbox', { name: 'Complete (E)' }).click();
    await expect.poll(() => row(page, note).count()).toBe(2);
    await row(page, note).getByRole('checkbox', { name: 'Mark not done' }).waitFor();
    const next = (await all()).find((f) => f.note === note && f.doneAt == null);
    expect(next?.dueAt).toBe(dueAt + 7 * 86_400);
    await row(page, note).getByRole('checkbox', { name: 'Complete (E)' }).waitFor();
    await page.close();
  });

  it('S opens the snooze menu; presets, a typed date, Return edits and Backspace deletes with Undo', async () => {
    const c = await contact();
    const note = `snooze ${tag()}`;
    const f = await create({ contactId: c.id, note, dueAt: now() + 3600 });
    const page = await open('/followups', { contactId: c.id });
    await row(page, note).click();
    await page.keyboard.press('s');
    const menu = page.getByRole('menu', { name: 'Snooze' });
    await menu.waitFor();
    const items = await menu.getByRole('menuitem').allTextContents();
    expect(items).toEqual(['1 hour', 'Tomorrow 09:00', 'Next Monday 09:00', 'Custom…']);
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe('1 hour');
    await page.keyboard.press('ArrowUp');
    expect(await focused()).toBe('Custom…');
    await page.keyboard.press('ArrowDown');
    expect(await focused()).toBe('1 hour');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await menu.waitFor({ state: 'detached' });
    const tomorrow9 = await localAt(page, 1, 9);
    await expect.poll(async () => (await get(f.id))?.dueAt).toBe(tomorrow9);

    await page.keyboard.press('s');
    await menu.getByRole('menuitem', { name: 'Custom…' }).click();
    const typed = page.getByRole('textbox', { name: 'Snooze until' });
    await expect.poll(() => typed.evaluate((e) => e === document.activeElement)).toBe(true);
    await typed.fill('+3d');
    await typed.press('Enter');
    const in3 = await localAt(page, 3, 9);
    await expect.poll(async () => (await get(f.id))?.dueAt).toBe(in3);

    await page.keyboard.press('Enter');
    await dialog(page, 'Edit follow-up').waitFor();
    await page.keyboard.press('Escape');
    await dialog(page, 'Edit follow-up').waitFor({ state: 'detached' });
    await page.keyboard.press('Backspace');
    await row(page, note).waitFor({ state: 'detached' });
    await page.getByText('Deleted follow-up').waitFor();
    await expect.poll(async () => (await get(f.id)) === undefined).toBe(true);
    await page.getByRole('button', { name: 'Undo' }).click();
    await row(page, note).waitFor();
    await page.close();
  });

  it('Ctrl+click selects rows; Backspace deletes each selected one', async () => {
    const c = await contact();
    const t = tag();
    const x = await create({ contactId: c.id, note: `x ${t}`, dueAt: now() + 600 });
    await create({ contactId: c.id, note: `y ${t}`, dueAt: now() + 1200 });
    const z = await create({ contactId: c.id, note: `z ${t}`, dueAt: now() + 1800 });
    const page = await open('/followups', { contactId: c.id });
    await row(page, `x ${t}`).click();
    await row(page, `z ${t}`).click({ modifiers: ['Control'] });
    expect(await page.locator('[role="row"][data-selected]').count()).toBe(2);
    await page.keyboard.press('Backspace');
    await row(page, `x ${t}`).waitFor({ state: 'detached' });
    await row(page, `z ${t}`).waitFor({ state: 'detached' });
    await row(page, `y ${t}`).waitFor();
    await expect.poll(async () => [await get(x.id), await get(z.id)]).toEqual([undefined, undefined]);
    await page.close();
  });

  it('?focus= puts the cursor on the follow-up and leaves the address without a new entry', async () => {
    const c = await contact();
    const t = tag();
    await create({ contactId: c.id, note: `one ${t}`, dueAt: now() + 600 });
    const two = await create({ contactId: c.id, note: `two ${t}`, dueAt: now() + 7200 });
    const page = await open('/followups', { contactId: c.id });
    await row(page, `one ${t}`).click();
    const entries = await page.evaluate(() => history.length);
    await page.evaluate((id) => (location.hash = `#/followups?focus=${id}`), two.id);
    await expect.poll(() => cursorNote(page)).toBe(`two ${t}`);
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/followups');
    // The hash change itself is one entry; dropping `focus` replaces it.
    expect(await page.evaluate(() => history.length)).toBe(entries + 1);
    await page.close();
  });

  it('above 50 rows draws only the rows in view, and ?focus= scrolls to the last one', async () => {
    const c = await contact();
    const t = tag();
    const made: F[] = [];
    for (let i = 0; i < 70; i++) made.push(await create({ contactId: c.id, note: `bulk ${i} ${t}`, dueAt: now() + 86_400 + i * 60 }));
    const page = await open('/followups', { contactId: c.id });
    await row(page, `bulk 0 ${t}`).waitFor();
    expect(await page.getByRole('row').count()).toBeLessThan(60);
    await page.evaluate((id) => (location.hash = `#/followups?focus=${id}`), made[69].id);
    await row(page, `bulk 69 ${t}`).waitFor();
    await expect.poll(() => cursorNote(page)).toBe(`bulk 69 ${t}`);
    await expect.poll(() => row(page, `bulk 69 ${t}`).isVisible()).toBe(true);
    await page.keyboard.press('k');
    await expect.poll(() => cursorNote(page)).toBe(`bulk 68 ${t}`);
    await page.close();
    for (const f of made) await invoke('followup_delete', { id: f.id });
  });

  it('a row due in 20 s moves from Today to Overdue within a minute of its due time, without a reload', async () => {
    const c = await contact();
    const note = `soon ${tag()}`;
    const f = await create({ contactId: c.id, note, dueAt: now() + 20 });
    const page = await open('/followups', { contactId: c.id }, (p) => p.clock.install());
    // The fake clock holds the leaving heading's fade; it stays, inert, until the page's time runs.
    const heading = () => page.getByRole('grid', { name: 'Follow-ups' }).evaluate((g) => g.querySelector(':not([inert]) > [role="heading"]')?.textContent);
    // Near midnight the row starts out in Upcoming.
    if (new Date((now() + 20) * 1000).getDate() === new Date().getDate()) expect(await heading()).toBe('Today1');
    const reloads: string[] = [];
    page.on('request', (r) => r.url().includes('/invoke/followups_list') && reloads.push(r.url()));
    await page.clock.runFor(80_000);
    await expect.poll(heading).toBe('Overdue1');
    expect(reloads).toEqual([]);
    await invoke('followup_delete', { id: f.id });
    await page.close();
  });

  it('offers Compose email on an open e-mail step and opens the compose dialog', async () => {
    const c = await contact();
    const note = `mail ${tag()}`;
    await create({ contactId: c.id, note, dueAt: now() + 86_400 });
    const page = await open('/followups', { contactId: c.id, tweak: (f) => ({ ...f, kind: 'email', planRunId: 987_654 }) });
    // A step of a run the store does not hold is marked with the word Plan.
    await pointUntil(page, row(page, note).getByText('Plan', { exact: true }), page.getByText('Step of the plan “Plan”').first());
    await row(page, note).hover();
    await row(page, note).getByRole('button', { name: 'Compose email' }).click();
    await page.getByRole('dialog').first().waitFor();
    await page.close();
  });
});

describe('the follow-up dialog', () => {
  it('reads when, phrases and bad text; creates a weekly rule from a phrase', async () => {
    const c = await contact();
    const page = await open('/followups', { contactId: c.id });
    await page.keyboard.press('Control+n');
    const d = dialog(page, 'New follow-up');
    await d.waitFor();
    const when = d.getByRole('textbox', { name: 'When' });
    expect(await when.inputValue()).toBe('tomorrow');
    const hint = d.locator('#followup-when-hint');
    expect(await hint.textContent()).toMatch(/^Tomorrow, 9:00\sAM$/);

    await when.fill('every funday');
    expect(await when.getAttribute('aria-invalid')).toBe('true');
    expect(await d.getByRole('button', { name: 'Create follow-up' }).isDisabled()).toBe(true);

    await when.fill('every monday and thursday');
    expect(await when.getAttribute('aria-invalid')).toBeNull();
    expect(await hint.textContent()).toMatch(/^First .+ · Weekly on Mon, Thu$/);
    const note = `phrase ${tag()}`;
    await d.getByRole('textbox', { name: 'What' }).fill(note);
    await d.getByRole('button', { name: 'Create follow-up' }).click();
    await d.waitFor({ state: 'detached' });
    const saved = (await all()).find((f) => f.note === note);
    expect(saved?.repeat).toMatchObject({ freq: 'weekly', interval: 1, weekdays: [1, 4] });
    expect([1, 4]).toContain(new Date(saved!.dueAt * 1000).getDay());
    await row(page, note).waitFor();
    await page.close();
  });

  it('offers the choices of a Wednesday the 15th, ends after a count or on a date, and follows a moved day', async () => {
    const c = await contact();
    const page = await open('/followups', { contactId: c.id });
    await page.keyboard.press('Control+n');
    const d = dialog(page, 'New follow-up');
    const when = d.getByRole('textbox', { name: 'When' });
    await when.fill('sep 15 2027'); // a Wednesday
    const repeat = d.getByRole('combobox', { name: 'Repeat' });
    const labels = await repeat.locator('option').allTextContents();
    expect(labels).toEqual(expect.arrayContaining(['Every week on Wednesday', 'Every month on day 15', 'Every month on the third Wednesday']));
    expect(await d.getByRole('combobox', { name: 'Ends' }).count()).toBe(0);

    await repeat.selectOption({ label: 'Every week on Wednesday' });
    const ends = d.getByRole('combobox', { name: 'Ends' });
    await ends.selectOption({ label: 'Ends after a number of times' });
    expect(await d.getByRole('spinbutton', { name: 'How many times' }).inputValue()).toBe('5');
    await d.getByText('times in all').waitFor();
    await ends.selectOption({ label: 'Ends on a date' });
    const endsOn = d.getByRole('textbox', { name: 'Ends on' });
    expect(await endsOn.inputValue()).toBe('in 3 months');
    expect(await d.getByRole('spinbutton', { name: 'How many times' }).count()).toBe(0);
    await endsOn.fill('soon-ish');
    expect(await endsOn.getAttribute('aria-invalid')).toBe('true');
    expect(await d.getByRole('button', { name: 'Create follow-up' }).isDisabled()).toBe(true);
    await endsOn.fill('dec 31 2027');

    // A weekly rule on one day follows the due day from a Monday to a Wednesday.
    await when.fill('sep 13 2027');
    expect(await d.locator('#followup-when-hint').textContent()).toMatch(/ · Weekly on Mon$/);
    await when.fill('sep 15 2027');
    expect(await d.locator('#followup-when-hint').textContent()).toMatch(/ · Weekly on Wed$/);
    const note = `ends ${tag()}`;
    await d.getByRole('textbox', { name: 'What' }).fill(note);
    await d.getByRole('button', { name: 'Create follow-up' }).click();
    await d.waitFor({ state: 'detached' });
    const saved = (await all()).find((f) => f.note === note)!;
    expect(saved.repeat).toMatchObject({ freq: 'weekly', weekdays: [3], count: null });
    const until = new Date(saved.repeatUntil! * 1000);
    expect([until.getFullYear(), until.getMonth(), until.getDate(), until.getHours(), until.getMinutes()]).toEqual([2027, 11, 31, 23, 59]);
    await invoke('followup_delete', { id: saved.id });
    await page.close();
  });

  it('an edit of a follow-up deleted meanwhile shows the toast and keeps the dialog with the text', async () => {
    const c = await contact();
    const note = `gone ${tag()}`;
    const f = await create({ contactId: c.id, note, dueAt: now() + 86_400 });
    const page = await open('/followups', { contactId: c.id });
    await row(page, note).click();
    await page.keyboard.press('Enter');
    const d = dialog(page, 'Edit follow-up');
    const what = d.getByRole('textbox', { name: 'What' });
    expect(await what.inputValue()).toBe(note);
    await what.fill(`${note} changed`);
    await invoke('followup_delete', { id: f.id });
    await d.getByRole('button', { name: 'Save' }).click();
    await page.locator('[data-sonner-toast]').first().waitFor();
    expect(await d.isVisible()).toBe(true);
    expect(await what.inputValue()).toBe(`${note} changed`);
    await page.close();
  });
});
