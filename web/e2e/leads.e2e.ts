import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

// The leads inbox against the real backend. Other files leave leads behind, so each page sees
// only its own: the `lead_inbox_ids` answers are narrowed to the test's contacts on the way in.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Contact = { id: number; name: string; lifecycle: string };
type Deal = { id: number; title: string; stageId: number; contactId: number | null };
const tag = () => `${Date.now()}${Math.floor(Math.random() * 1000)}`;
const lead = (name: string) => invoke('contact_create', { input: { name: `${name} ${tag()}`, lifecycle: 'lead' } }) as Promise<Contact>;
const getContact = (id: number) => invoke('contact_get', { id }) as Promise<Contact>;

interface Narrow {
  ids: number[];
  /** Answers with the first narrowed answer for ever, as if the backend never changed. */
  frozen?: boolean;
  seen?: number[][];
}

async function open(narrow: Narrow): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  let first: number[] | null = null;
  await page.route('**/invoke/lead_inbox_ids', async (route) => {
    const res = await route.fetch();
    const env = await res.json();
    if (env.ok) {
      env.ok = (env.ok as number[]).filter((id) => narrow.ids.includes(id));
      if (narrow.frozen) env.ok = first ??= env.ok;
      narrow.seen?.push(env.ok);
    }
    await route.fulfill({ response: res, json: env });
  });
  await page.goto(pageUrl('dist/index.html', '#/leads'));
  await page.getByRole('main', { name: 'Leads' }).waitFor();
  return page;
}
const names = (page: Page) => page.getByRole('grid', { name: 'Leads' }).locator('[data-row-id] [data-lead-name]').allTextContents();
const row = (page: Page, name: string) => page.getByRole('grid', { name: 'Leads' }).getByRole('row').filter({ hasText: name });

describe('the leads inbox', () => {
  it('lists leads in the inbox order with the count; Q qualifies and Save renames the new deal', async () => {
    const a = await lead('Ada');
    const b = await lead('Bea');
    const page = await open({ ids: [a.id, b.id] });
    await page.getByText('Best score first').waitFor();
    const order = ((await invoke('lead_inbox_ids')) as number[]).filter((id) => id === a.id || id === b.id);
    const byId = new Map([a, b].map((c) => [c.id, c.name]));
    await expect.poll(() => names(page)).toEqual(order.map((id) => byId.get(id)));
    await page.getByText('2 leads').waitFor();

    // Put the cursor on Ada without opening her: the cursor then moves on from the hidden row.
    await row(page, a.name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Escape');
    await page.keyboard.press('q');
    await row(page, a.name).waitFor({ state: 'detached' });
    // The hidden row may still be on its way out for a frame or two.
    await expect.poll(() => page.locator('[role="row"][aria-selected="true"]').allTextContents()).toEqual([expect.stringContaining(b.name)]);
    const d = page.getByRole('dialog', { name: 'Qualified' });
    await d.getByText(/^A deal is ready in .+ ▸ .+\. Give it a name, or keep this one$/).waitFor();
    const title = d.getByRole('textbox', { name: 'Deal title' });
    expect(await title.inputValue()).toBe(`${a.name} deal`);
    await title.fill(`Renamed ${a.name}`);
    await d.getByRole('button', { name: 'Save' }).click();
    await d.waitFor({ state: 'detached' });
    await expect.poll(async () => ((await invoke('deals_for_contact', { contactId: a.id })) as Deal[]).map((x) => x.title)).toEqual([`Renamed ${a.name}`]);
    expect((await getContact(a.id)).lifecycle).toBe('qualified');
    await page.getByText('1 leads').waitFor();
    await page.close();
  });

  it('a refused qualify brings the row back with the toast', async () => {
    const a = await lead('Refused');
    const page = await open({ ids: [a.id] });
    await row(page, a.name).waitFor();
    await page.route('**/invoke/lead_qualify', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify({ err: { code: 'validation', message: 'Not today' } }) }),
    );
    await row(page, a.name)
      .getByRole('button', { name: `Qualify ${a.name} (Q)` })
      .click();
    await page.getByText('Not today').waitFor();
    await row(page, a.name).waitFor();
    expect(await page.getByRole('dialog', { name: 'Qualified' }).count()).toBe(0);
    await page.close();
  });

  it('with Lead requiring a value, Q asks for it and "Save and move" qualifies without the Qualified dialog', async () => {
    const probe = await lead('Probe');
    const deal = (await invoke('lead_qualify', { contactId: probe.id })) as Deal;
    const a = await lead('Needs');
    await invoke('stage_required_set', { stageId: deal.stageId, fieldKeys: ['value'] });
    try {
      const page = await open({ ids: [a.id] });
      await row(page, a.name).click({ modifiers: ['Control'] });
      await page.keyboard.press('Escape');
      await page.keyboard.press('q');
      const prompt = page.getByRole('dialog', { name: /needs a few details$/ });
      await prompt.waitFor();
      await prompt.getByRole('textbox', { name: 'Value' }).fill('4500');
      await prompt.getByRole('button', { name: 'Save and move' }).click();
      await row(page, a.name).waitFor({ state: 'detached' });
      await expect.poll(async () => (await getContact(a.id)).lifecycle).toBe('qualified');
      await page.waitForTimeout(300);
      expect(await page.getByRole('dialog', { name: 'Qualified' }).count()).toBe(0);
      await page.close();
    } finally {
      await invoke('stage_required_set', { stageId: deal.stageId, fieldKeys: [] });
    }
  });

  it('D archives with a reason; Undo brings the row back after the next reload of ids', async () => {
    const a = await lead('Archie');
    const seen: number[][] = [];
    const page = await open({ ids: [a.id], seen });
    await row(page, a.name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Escape');
    await page.keyboard.press('d');
    const d = page.getByRole('dialog', { name: `Archive ${a.name}?` });
    await d.getByText('They leave the inbox. You can undo this.').waitFor();
    const reason = d.getByRole('textbox', { name: 'Reason (optional)' });
    expect(await reason.evaluate((e) => e === document.activeElement)).toBe(true);
    const sent: unknown[] = [];
    page.on('request', (r) => r.url().endsWith('/invoke/lead_archive') && sent.push(JSON.parse(r.postData() ?? '{}')));
    await reason.fill('Not a fit');
    await d.getByRole('button', { name: 'Archive' }).click();
    await row(page, a.name).waitFor({ state: 'detached' });
    await expect.poll(() => sent).toEqual([{ contactId: a.id, reason: 'Not a fit' }]);
    await expect.poll(async () => (await getContact(a.id)).lifecycle).toBe('archived');
    await page.getByText(`Archived ${a.name}`).waitFor();
    const before = seen.length;
    await page.getByRole('button', { name: 'Undo' }).click();
    await row(page, a.name).waitFor();
    expect(seen.length).toBeGreaterThan(before);
    expect((await getContact(a.id)).lifecycle).toBe('lead');
    await page.close();
  });

  it('S offers the presets with Tomorrow focused and creates "Follow up with lead" then', async () => {
    const a = await lead('Snoozy');
    const page = await open({ ids: [a.id] });
    await row(page, a.name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Escape');
    await page.keyboard.press('s');
    const d = page.getByRole('dialog', { name: 'Snooze this lead' });
    await d.getByText('It leaves the inbox until a follow-up comes due.').waitFor();
    expect(await d.getByRole('button').allTextContents()).toEqual(['1 hour', 'Tomorrow 09:00', 'Next Monday 09:00', '']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Tomorrow 09:00');
    await page.keyboard.press('Enter');
    await row(page, a.name).waitFor({ state: 'detached' });
    const tomorrow9 = await page.evaluate(() => {
      const t = new Date();
      t.setDate(t.getDate() + 1);
      t.setHours(9, 0, 0, 0);
      return Math.floor(t.getTime() / 1000);
    });
    await expect
      .poll(async () => ((await invoke('followups_list', { range: 'open' })) as { contactId: number; note: string; dueAt: number }[]).filter((f) => f.contactId === a.id))
      .toEqual([expect.objectContaining({ note: 'Follow up with lead', dueAt: tomorrow9 })]);
    await page.close();
  });

  it('a lead made a customer in its sheet leaves the inbox without a reload of ids', async () => {
    const a = await lead('Sheet');
    const b = await lead('Stays');
    const page = await open({ ids: [a.id, b.id], frozen: true });
    await row(page, a.name).click({ modifiers: ['Control'] });
    await page.keyboard.press('Escape');
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => location.hash === `#/contacts/${id}`, a.id);
    const sheet = page.getByRole('dialog', { name: 'Contact' });
    await sheet.getByRole('combobox', { name: 'Lifecycle' }).selectOption('customer');
    await expect.poll(async () => (await getContact(a.id)).lifecycle).toBe('customer');
    await page.evaluate(() => (location.hash = '#/leads'));
    await row(page, b.name).waitFor();
    expect(await row(page, a.name).count()).toBe(0);
    await page.getByText('1 leads').waitFor();
    await page.close();
  });

  it('says when no leads are left to sort', async () => {
    const page = await open({ ids: [] });
    await page.getByText('No new leads to sort').waitFor();
    await page.close();
  });
});
