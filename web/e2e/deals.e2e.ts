import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, sent, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Deal = Record<string, unknown> & { id: number; stageId: number; title: string; position: number };
type Stages = Record<string, Stage>;

let seq = 0;
async function pipeline(template = 'sales', name = `Sheet ${Date.now()} ${++seq}`): Promise<{ id: number; name: string; stages: Stages }> {
  const p = (await invoke('pipeline_save', { input: { name, template, makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  return { id: p.id, name, stages: Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) };
}
const createDeal = (input: Record<string, unknown>) => invoke('deal_create', { input }) as Promise<Deal>;
const getDeal = (id: number) => invoke('deal_get', { id }) as Promise<Deal>;

async function sheet(pid: number, dealId: number | string): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), pid);
  await page.goto(pageUrl('dist/index.html', `#/pipeline?deal=${dealId}`));
  await page.getByRole('region', { name: 'Lead' }).waitFor();
  return page;
}
const dialog = (page: Page) => page.getByRole('dialog', { name: 'Deal' });

async function fill(page: Page, label: string, text: string) {
  const f = dialog(page).getByRole('textbox', { name: label, exact: true });
  await f.fill(text);
  await f.press('Enter');
}

describe('the deal sheet', () => {
  it('opens for a deal made after the page loaded, not for a missing one; edits title, value and currency', async () => {
    const p = await pipeline();
    const c = (await invoke('contact_create', { input: { name: `Sheet Person ${Date.now()}` } })) as { id: number; name: string };
    const page = await sheet(p.id, 999999);
    await page.waitForTimeout(500);
    expect(await dialog(page).count()).toBe(0);
    // Made after the page loaded: the store does not have it yet.
    const d = await createDeal({ title: 'Proposal deal', stageId: p.stages.Proposal.id, valueCents: 100_000, contactId: c.id });
    await page.evaluate((id) => (location.hash = `#/pipeline?deal=${id}`), d.id);
    await dialog(page).waitFor();
    expect(await dialog(page).locator('[data-deal-line]').textContent()).toBe(`$1,000 · Proposal · ${c.name}`);
    const updates = sent(page, 'deal_update');

    await fill(page, 'Title', '');
    await page.waitForTimeout(300);
    expect(await dialog(page).getByRole('textbox', { name: 'Title' }).inputValue()).toBe('Proposal deal');
    for (const bad of ['abc', '-100']) {
      await fill(page, 'Value', bad);
      await expect.poll(() => dialog(page).getByRole('textbox', { name: 'Value' }).inputValue()).toBe('1000');
    }
    await fill(page, 'Currency', 'EURO');
    await expect.poll(() => dialog(page).getByRole('textbox', { name: 'Currency' }).inputValue()).toBe('USD');
    await page.waitForTimeout(300);
    expect(updates).toEqual([]);
    await fill(page, 'Value', '4,500');
    await expect.poll(async () => (await getDeal(d.id)).valueCents).toBe(450_000);
    await fill(page, 'Currency', 'eur');
    await expect.poll(async () => (await getDeal(d.id)).currency).toBe('EUR');
    await page.close();
  });

  it('win probability: placeholder, clamping, letters and clearing', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Chance', stageId: p.stages.Proposal.id, valueCents: 100_000 });
    const page = await sheet(p.id, d.id);
    const field = dialog(page).getByRole('textbox', { name: 'Win probability' });
    const weighted = dialog(page).locator('[data-weighted]');
    expect(await field.getAttribute('placeholder')).toBe('50');
    expect(await weighted.textContent()).toBe('% to win · $500 weighted');
    await pointUntil(page, weighted, page.getByRole('tooltip').filter({ hasText: "The Proposal stage's chance; type a number to set this deal's own" }));
    await fill(page, 'Win probability', '150');
    await expect.poll(async () => (await getDeal(d.id)).probabilityOverride).toBe(100);
    await expect.poll(() => weighted.textContent()).toBe('% to win · $1,000 weighted');
    // A fresh page: the first tooltip may linger while the pointer could be heading for it.
    await page.reload();
    await pointUntil(page, weighted, page.getByRole('tooltip').filter({ hasText: "Set for this deal; clear it to use the stage's chance" }));
    await fill(page, 'Win probability', 'lots');
    await expect.poll(() => field.inputValue()).toBe('100');
    await fill(page, 'Win probability', '');
    await expect.poll(async () => (await getDeal(d.id)).probabilityOverride).toBeNull();
    await expect.poll(() => weighted.textContent()).toBe('% to win · $500 weighted');
    await page.close();
  });

  it('yearly billing stores kind and interval and shows the monthly share, Renews and Ended', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Retainer', stageId: p.stages.Lead.id, valueCents: 120_000 });
    const page = await sheet(p.id, d.id);
    await dialog(page).getByRole('combobox', { name: 'Billing' }).selectOption({ label: 'Recurring, every year' });
    await expect
      .poll(async () => {
        const x = await getDeal(d.id);
        return [x.kind, x.billingInterval];
      })
      .toEqual(['recurring', 'year']);
    await dialog(page).getByText('$100 a month in MRR').waitFor();
    expect(await dialog(page).getByRole('textbox', { name: 'Renews' }).getAttribute('placeholder')).toBe('Add a renewal date');
    expect(await dialog(page).getByRole('textbox', { name: 'Ended' }).getAttribute('placeholder')).toBe('Still active');
    await page.close();
  });

  it('a follow-up in two days at 09:00; notes save after typing and reset on another deal', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Notes deal', stageId: p.stages.Lead.id });
    const other = await createDeal({ title: 'Other deal', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    await dialog(page).getByText('Nothing scheduled').waitFor();
    await dialog(page).getByRole('button', { name: 'Follow-up' }).click();
    const when = dialog(page).getByRole('textbox', { name: 'Follow-up due' });
    await when.fill('+2d');
    await when.press('Enter');
    await dialog(page).getByText('Follow up on Notes deal').waitFor();
    const list = (await invoke('followups_list', { range: 'active' })) as { id: number; dealId: number; note: string; dueAt: number }[];
    const f = list.find((x) => x.dealId === d.id)!;
    expect(f.note).toBe('Follow up on Notes deal');
    const due = await page.evaluate((s) => {
      const x = new Date(s * 1000);
      const t = new Date();
      t.setDate(t.getDate() + 2);
      return [x.toDateString() === t.toDateString(), x.getHours(), x.getMinutes()];
    }, f.dueAt);
    expect(due).toEqual([true, 9, 0]);
    // Other files count every open follow-up as due soon.
    await invoke('followup_delete', { id: f.id });

    await dialog(page).getByRole('textbox', { name: 'Notes' }).fill('Scope agreed');
    await dialog(page).getByText('Saved').waitFor();
    expect((await getDeal(d.id)).notes).toBe('Scope agreed');
    await page.evaluate((id) => (location.hash = `#/pipeline?deal=${id}`), other.id);
    await expect.poll(() => dialog(page).getByRole('textbox', { name: 'Notes' }).inputValue()).toBe('');
    await page.close();
  });
});

describe('the stage prompts', () => {
  it('Mark lost asks why: Cancel keeps the stage; 2 and Return; Ctrl+Return in the note; a double-click; Mark won goes last', async () => {
    const p = await pipeline();
    const reasons = ((await invoke('get_bootstrap_data')) as { lostReasons: { id: number; name: string }[] }).lostReasons;
    const id = (name: string) => reasons.find((r) => r.name === name)!.id;
    const won = await createDeal({ title: 'Already won', stageId: p.stages.Won.id });
    const a = await createDeal({ title: 'Lost cause', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, a.id);
    const lostPrompt = page.getByRole('dialog', { name: 'Why was it lost?' });
    await dialog(page).getByRole('button', { name: 'Mark lost' }).click();
    await lostPrompt.waitFor();
    expect(await lostPrompt.getByText('Pick a reason for “Lost cause”. It shows up in the lost reasons report.').count()).toBe(1);
    expect(await lostPrompt.locator('kbd').allTextContents()).toEqual(['1', '2', '3', '4', '5', '6']);
    await lostPrompt.getByRole('button', { name: 'Cancel' }).click();
    await lostPrompt.waitFor({ state: 'detached' });
    expect((await getDeal(a.id)).stageId).toBe(p.stages.Lead.id);

    await dialog(page).getByRole('button', { name: 'Mark lost' }).click();
    await lostPrompt.waitFor();
    await page.keyboard.press('2');
    await page.keyboard.press('Enter');
    await expect.poll(async () => [(await getDeal(a.id)).stageId, (await getDeal(a.id)).lostReasonId]).toEqual([p.stages.Lost.id, id('Timing')]);

    const b = await createDeal({ title: 'Noted loss', stageId: p.stages.Lead.id });
    await page.evaluate((x) => (location.hash = `#/pipeline?deal=${x}`), b.id);
    await dialog(page).getByRole('button', { name: 'Mark lost' }).click();
    await lostPrompt.waitFor();
    await lostPrompt.getByText('Price').click();
    await lostPrompt.getByRole('textbox', { name: 'Lost note' }).fill('  too dear  ');
    await lostPrompt.getByRole('textbox', { name: 'Lost note' }).press('Control+Enter');
    await expect.poll(async () => (await getDeal(b.id)).lostNote).toBe('too dear');

    const c = await createDeal({ title: 'Beaten', stageId: p.stages.Lead.id });
    await page.evaluate((x) => (location.hash = `#/pipeline?deal=${x}`), c.id);
    await dialog(page).getByRole('button', { name: 'Mark lost' }).click();
    await lostPrompt.waitFor();
    await lostPrompt.getByText('Competitor').dblclick();
    await expect.poll(async () => (await getDeal(c.id)).lostReasonId).toBe(id('Competitor'));

    const w = await createDeal({ title: 'Winner', stageId: p.stages.Lead.id });
    await page.evaluate((x) => (location.hash = `#/pipeline?deal=${x}`), w.id);
    await dialog(page).getByRole('button', { name: 'Mark won' }).click();
    await expect.poll(async () => (await getDeal(w.id)).stageId).toBe(p.stages.Won.id);
    expect((await getDeal(w.id)).position).toBeGreaterThan((await getDeal(won.id)).position);
    await page.close();
  });

  it('a stage that needs a value and a close date asks for exactly those', async () => {
    const p = await pipeline();
    await invoke('stage_required_set', { stageId: p.stages.Proposal.id, fieldKeys: ['value', 'expectedClose'] });
    const d = await createDeal({ title: 'Needs details', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const prompt = page.getByRole('dialog', { name: 'Proposal needs a few details' });
    const stage = dialog(page).getByRole('combobox', { name: 'Stage' });
    await stage.selectOption({ label: 'Proposal' });
    await prompt.waitFor();
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await prompt.waitFor({ state: 'detached' });
    expect((await getDeal(d.id)).stageId).toBe(p.stages.Lead.id);

    await stage.selectOption({ label: 'Proposal' });
    await prompt.waitFor();
    const labels = await prompt.locator('[data-prompt-field] > :first-child').allTextContents();
    expect(labels).toEqual(['Value', 'Expected close date']);
    const save = prompt.getByRole('button', { name: 'Save and move' });
    expect(await save.isDisabled()).toBe(true);
    await prompt.getByLabel('Value').fill('2,000');
    expect(await save.isDisabled()).toBe(true);
    const when = prompt.getByRole('textbox', { name: 'Expected close date' });
    await when.fill('+10d');
    await when.press('Enter');
    await prompt.getByText(/^Set to /).waitFor();
    expect(await save.isDisabled()).toBe(false);
    await save.click();
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(p.stages.Proposal.id);
    const after = await getDeal(d.id);
    expect(after.valueCents).toBe(200_000);
    expect(after.expectedCloseAt).not.toBeNull();
    await page.close();
  });
});

describe('moving to another pipeline', () => {
  it('lists the other pipeline with won and lost marked, moves, and Ctrl+Z moves back', async () => {
    const p = await pipeline();
    // Enough pipelines that the list is taller than the window: the last one must still be reachable.
    const extra: number[] = [];
    for (let i = 0; i < 20; i++) extra.push((await pipeline()).id);
    const r = await pipeline('renewals', `Renewals ${Date.now()}`);
    const d = await createDeal({ title: 'Crossing', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    await page.setViewportSize({ width: 1600, height: 700 });
    await dialog(page).getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: 'Move to another pipeline…' }).click();
    const move = page.getByRole('dialog', { name: 'Move to another pipeline' });
    await move.getByRole('option', { name: r.name }).click();
    await move.getByRole('button', { name: 'Renewed (won)' }).waitFor();
    await move.getByRole('button', { name: 'Churned (lost)' }).waitFor();
    await move.getByRole('button', { name: 'In conversation' }).click();
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(r.stages['In conversation'].id);
    await page.getByText(`Moved Crossing to ${r.name}`).waitFor();
    await page.locator('body').press('Escape');
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(p.stages.Lead.id);
    await page.close();
    // Later files share this backend: the extra pipelines go again.
    for (const id of extra) await invoke('pipeline_archive', { id });
  });
});

describe('pickers in the sheet', () => {
  it('the contact picker searches the backend; the company picker creates a missing company', async () => {
    const p = await pipeline();
    const tag = `${Date.now()}`;
    const c = (await invoke('contact_create', { input: { name: `Picker Pal ${tag}`, email: `pal${tag}@example.com` } })) as { id: number };
    await invoke('company_create', { input: { name: `Acme ${tag}` } });
    const d = await createDeal({ title: 'Picked', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const searches = sent(page, 'contacts_search');
    await dialog(page).getByRole('button', { name: 'Contact: No contact' }).click();
    await page.getByText('Type to search contacts').waitFor();
    await page.getByPlaceholder('Search contacts').fill(`Pal ${tag}`);
    await page.getByText(`pal${tag}@example.com`).waitFor();
    expect(searches.at(-1)).toEqual({ query: { query: `Pal ${tag}`, limit: 30 } });
    await page.getByText(`Picker Pal ${tag}`).click();
    await expect.poll(async () => (await getDeal(d.id)).contactId).toBe(c.id);
    await dialog(page)
      .getByRole('button', { name: `Contact: Picker Pal ${tag}` })
      .click();
    await page.getByRole('option', { name: 'No contact' }).click();
    await expect.poll(async () => (await getDeal(d.id)).contactId).toBeNull();

    await dialog(page).getByRole('button', { name: 'Company: No company' }).click();
    const find = page.getByPlaceholder('Find or create a company');
    await find.fill(`acme ${tag}`);
    await page.getByRole('option', { name: `Acme ${tag}` }).waitFor();
    expect(await page.getByRole('option', { name: /^Create/ }).count()).toBe(0);
    await find.fill(`Acme ${tag} Labs`);
    await page.getByRole('option', { name: `Create “Acme ${tag} Labs”` }).click();
    await expect.poll(async () => (await getDeal(d.id)).companyId).not.toBeNull();
    const companies = (await invoke('company_list')) as { id: number; name: string }[];
    expect(companies.find((x) => x.name === `Acme ${tag} Labs`)?.id).toBe((await getDeal(d.id)).companyId);
    await page.close();
  });
});
