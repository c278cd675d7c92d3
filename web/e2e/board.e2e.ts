import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, sent, type Session } from './browser';

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

const now = () => Math.floor(Date.now() / 1000);
type Stage = { id: number; pipelineId: number; name: string; kind: string };
type Deal = { id: number; stageId: number; title: string; valueCents: number; position: number };
type Stages = Record<'Lead' | 'Contacted' | 'Proposal' | 'Negotiation' | 'Won' | 'Lost', Stage>;

let seq = 0;
/** A fresh "Sales" pipeline of its own, so tests do not see each other's deals. */
async function pipeline(name = `Board ${Date.now()} ${++seq}`): Promise<{ id: number; name: string; stages: Stages }> {
  const p = (await invoke('pipeline_save', { input: { name, template: 'sales', makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  const stages = Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) as Stages;
  return { id: p.id, name, stages };
}

const createDeal = (input: Record<string, unknown>) => invoke('deal_create', { input }) as Promise<Deal>;
const getDeal = (id: number) => invoke('deal_get', { id }) as Promise<Deal>;

/**
 * Ctrl+Z for the last move. The page offers a move's undo once it has the backend's answer, which
 * a test can see in the backend first: a Ctrl+Z before then says "Nothing to undo" and is pressed
 * again once that toast has gone.
 */
async function undoMove(page: Page): Promise<void> {
  const toasts = page.locator('[data-sonner-toast]');
  const undone = toasts.filter({ hasText: 'Undone' });
  const nothing = toasts.filter({ hasText: 'Nothing to undo' });
  for (let tries = 0; tries < 5; tries++) {
    await page.keyboard.press('Control+z');
    await expect.poll(async () => (await undone.count()) + (await nothing.count())).toBeGreaterThan(0);
    if ((await undone.count()) > 0) return;
    await expect.poll(() => nothing.count()).toBe(0);
  }
  throw new Error('Ctrl+Z never undid the move');
}

/** The board of a pipeline, chosen through the stored choice before the page starts. */
async function board(pid: number, query = ''): Promise<Page> {
  const page = await s.newPage();
  // Wide enough for all six columns: drags stay clear of the board's edge scrolling.
  await page.setViewportSize({ width: 2200, height: 900 });
  await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), pid);
  await page.goto(pageUrl('dist/index.html', `#/pipeline${query}`));
  await page.getByRole('region', { name: 'Lead' }).waitFor();
  return page;
}

const column = (page: Page, name: string) => page.getByRole('region', { name, exact: true });
const cards = (col: Locator) => col.locator('[data-deal-id]');
const titles = (col: Locator) => cards(col).evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')!.split(',')[0]));

async function drag(page: Page, from: Locator, to: Locator, dy = 0) {
  // Lets the previous drop animation finish.
  await page.waitForTimeout(300);
  const a = (await from.boundingBox())!;
  const b = (await to.boundingBox())!;
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + a.width / 2 + 6, a.y + a.height / 2, { steps: 3 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + dy, { steps: 12 });
  await page.waitForTimeout(100);
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2 + dy + 1, { steps: 2 });
  await page.mouse.up();
}

describe('columns and totals', () => {
  it('shows the stages in order with dots, chances, counts and totals per currency', async () => {
    const p = await pipeline();
    await createDeal({ title: 'Usd lead', stageId: p.stages.Lead.id, valueCents: 100_000, currency: 'USD' });
    await createDeal({ title: 'Euro lead', stageId: p.stages.Lead.id, valueCents: 50_000, currency: 'EUR' });
    await createDeal({ title: 'Pinned chance', stageId: p.stages.Proposal.id, valueCents: 10_001, currency: 'USD' });
    await invoke('deal_update', { id: (await createDeal({ title: 'Sure thing', stageId: p.stages.Contacted.id, valueCents: 20_000 })).id, patch: { probabilityOverride: 90 } });
    await createDeal({ title: 'Closed', stageId: p.stages.Won.id, valueCents: 70_000 });
    const page = await board(p.id);
    const names = await page.locator('[data-column] h2').allTextContents();
    expect(names).toEqual(['Lead', 'Contacted', 'Proposal', 'Negotiation', 'Won', 'Lost']);
    expect(await page.locator('[data-stage-dot]').evaluateAll((els) => els.map((e) => e.getAttribute('data-stage-dot')))).toEqual(['won', 'lost']);
    await expect.poll(() => column(page, 'Lead').getByText('10% to win').count()).toBe(1);
    expect(
      await column(page, 'Won')
        .getByText(/% to win/)
        .count(),
    ).toBe(0);
    expect(await column(page, 'Lead').getByLabel('2 deals').count()).toBe(1);
    expect(await column(page, 'Won').getByLabel('1 deal').count()).toBe(1);
    expect(await column(page, 'Lead').locator('[data-column-total]').textContent()).toBe('$1,000 +1 currency');
    // Open stages only: 1,000 + 100.01 + 200 USD open; 100 + 50.01 (rounded per deal) + 180 weighted.
    expect(await page.locator('[data-board-totals]').textContent()).toBe('$1,300 open · $330 weighted · +1 currency');
    const tip = (text: string) => page.getByRole('tooltip').filter({ hasText: text });
    await pointUntil(page, column(page, 'Lead').getByText('10% to win'), tip('Deals in Lead are counted at 10% of their value in the weighted total'));
    // Radix keeps a tooltip open while the pointer may be heading for it: move away and close it.
    await page.mouse.move(1, 600, { steps: 5 });
    await page.keyboard.press('Escape');
    await page.getByRole('tooltip').waitFor({ state: 'detached', timeout: 5000 });
    await pointUntil(page, column(page, 'Lead').locator('[data-column-total]'), tip('$1,000 · $100 weighted€500 · €50 weighted'));
    await page.close();
  }, 60_000);

  it('shows 60 cards of 300, then 260, and says so on the button', async () => {
    const p = await pipeline();
    for (let i = 0; i < 300; i += 25) {
      await Promise.all(Array.from({ length: 25 }, (_, j) => createDeal({ title: `Bulk ${i + j}`, stageId: p.stages.Negotiation.id })));
    }
    const others = await Promise.all(Array.from({ length: 5 }, (_, j) => createDeal({ title: `Other ${j}`, stageId: p.stages.Lead.id })));
    const page = await board(p.id);
    const col = column(page, 'Negotiation');
    await expect.poll(() => cards(col).count()).toBe(60);
    // Only the added cards are drawn: the 60 shown already, and the other columns, are not;
    // the other columns' cards do not even run their drag hooks again.
    type Counters = { __cardRenders: { n: number }; __cardHookRenders: { ids: number[] } };
    await page.evaluate(() => Object.assign(window, { __cardRenders: { n: 0 }, __cardHookRenders: { ids: [] } }));
    await col.getByRole('button', { name: 'Show 200 more of 240' }).click();
    await expect.poll(() => cards(col).count()).toBe(260);
    await col.getByRole('button', { name: 'Show 40 more of 40' }).waitFor();
    expect(await page.evaluate(() => (window as unknown as Counters).__cardRenders.n)).toBe(200);
    const hooked = new Set(await page.evaluate(() => (window as unknown as Counters).__cardHookRenders.ids));
    expect(others.filter((d) => hooked.has(d.id))).toEqual([]);
    await page.close();
  }, 60_000);

  it('says "Nothing open" without open deals', async () => {
    const p = await pipeline();
    const page = await board(p.id);
    expect(await page.getByText('Nothing open').count()).toBe(1);
    await page.close();
  });
});

describe('moves', () => {
  it('a drag into an empty column sends no neighbours; between two cards it sends their ids; back in place sends nothing', async () => {
    const p = await pipeline();
    const a = await createDeal({ title: 'Alpha', stageId: p.stages.Lead.id });
    const b = await createDeal({ title: 'Bravo', stageId: p.stages.Proposal.id });
    const c = await createDeal({ title: 'Charlie', stageId: p.stages.Proposal.id });
    const page = await board(p.id);
    const moves = sent(page, 'deal_move');
    const card = (t: string) => page.locator('[data-deal-id]', { hasText: t });

    await drag(page, card('Alpha'), column(page, 'Contacted'));
    await expect.poll(() => moves.length).toBe(1);
    expect(moves[0]).toMatchObject({ id: a.id, stageId: p.stages.Contacted.id, beforeId: null, afterId: null });
    await expect.poll(async () => (await getDeal(a.id)).position).toBe(1);

    await drag(page, card('Alpha'), card('Charlie'), -12);
    await expect.poll(() => moves.length).toBe(2);
    expect(moves[1]).toMatchObject({ id: a.id, stageId: p.stages.Proposal.id, beforeId: b.id, afterId: c.id });
    await expect.poll(() => titles(column(page, 'Proposal'))).toEqual(['Bravo', 'Alpha', 'Charlie']);

    await drag(page, card('Alpha'), card('Alpha'), 2);
    await page.waitForTimeout(300);
    expect(moves.length).toBe(2);
    await page.close();
  });

  it('Space, Right, Space moves to the next stage and Ctrl+Z brings it back; Right at the end and Escape do nothing', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Keyed', stageId: p.stages.Lead.id });
    const w = await createDeal({ title: 'Last one', stageId: p.stages.Lost.id, lostReasonId: 1 });
    const page = await board(p.id);
    const moves = sent(page, 'deal_move');
    const card = page.locator(`[data-deal-id="${d.id}"]`);
    await card.focus();
    await page.keyboard.press('Space');
    await page.waitForTimeout(100);
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(150);
    await page.keyboard.press('Space');
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(p.stages.Contacted.id);
    await expect.poll(() => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset.dealId)).toBe(String(d.id));
    await undoMove(page);
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(p.stages.Lead.id);

    // Escape puts it back; at the last column Right has nowhere to go.
    await card.focus();
    await page.keyboard.press('Space');
    await page.waitForTimeout(100);
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(150);
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    const last = page.locator(`[data-deal-id="${w.id}"]`);
    await last.focus();
    await page.keyboard.press('Space');
    await page.waitForTimeout(100);
    await page.keyboard.press('ArrowRight');
    await page.waitForTimeout(150);
    await page.keyboard.press('Space');
    await page.waitForTimeout(300);
    // The first move and its undo, nothing after.
    expect(moves.map((m) => m.stageId)).toEqual([p.stages.Contacted.id, p.stages.Lead.id]);
    expect((await getDeal(d.id)).stageId).toBe(p.stages.Lead.id);
    await page.close();
  });

  it('a refused move puts the card back; a drop into Won plays the pulse', async () => {
    const p = await pipeline();
    await invoke('stage_required_set', { stageId: p.stages.Contacted.id, fieldKeys: ['value'] });
    const d = await createDeal({ title: 'Needs value', stageId: p.stages.Lead.id });
    const page = await board(p.id);
    const card = page.locator(`[data-deal-id="${d.id}"]`);
    await drag(page, card, column(page, 'Contacted'));
    // The refusal opens the stage's prompt; cancelled, the card is back where it was.
    const prompt = page.getByRole('dialog', { name: 'Contacted needs a few details' });
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await prompt.waitFor({ state: 'detached' });
    await expect.poll(() => titles(column(page, 'Lead'))).toEqual(['Needs value']);
    expect((await getDeal(d.id)).stageId).toBe(p.stages.Lead.id);

    await drag(page, card, column(page, 'Won'));
    await expect.poll(() => card.getAttribute('class')).toContain('won-pulse');
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(p.stages.Won.id);
    await page.waitForTimeout(800);
    expect(await card.getAttribute('class')).not.toContain('won-pulse');
    await page.close();
  });
});

describe('health', () => {
  it('badges by precedence; a passed close date hides the badge; badges filter the board', async () => {
    const p = await pipeline();
    const c = (await invoke('contact_create', { input: { name: `Badge Owner ${Date.now()}` } })) as { id: number };
    const overdue = await createDeal({ title: 'Overdue one', stageId: p.stages.Lead.id, contactId: c.id });
    await invoke('followup_create', { input: { contactId: c.id, dealId: overdue.id, dueAt: now() - 3600 } });
    const passed = await createDeal({ title: 'Passed close', stageId: p.stages.Lead.id, expectedCloseAt: now() - 3 * 86_400 });
    await invoke('followup_create', { input: { dealId: passed.id, dueAt: now() - 3600 } });
    await createDeal({ title: 'No step', stageId: p.stages.Lead.id });
    const planned = await createDeal({ title: 'Planned', stageId: p.stages.Lead.id });
    const next = (await invoke('followup_create', { input: { dealId: planned.id, dueAt: now() + 86_400 } })) as { id: number };
    await invoke('settings_set', { key: 'staleDealDays', value: '-3' });
    const page = await board(p.id);
    const card = (t: string) => page.locator('[data-deal-id]', { hasText: t });
    await expect.poll(() => card('Overdue one').getByRole('button').textContent()).toBe('Follow-up overdue');
    expect(await card('No step').getByRole('button').textContent()).toBe('No next step');
    // "-3" counts as 14 days: a new deal with a next step has no badge.
    expect(await card('Planned').getByRole('button').count()).toBe(0);
    expect(await card('Passed close').getByRole('button').count()).toBe(0);
    const date = card('Passed close').locator('[data-close-date]');
    expect(await date.getAttribute('class')).toContain('text-destructive');
    // A card's tooltips are mounted on the first hover, not with the card.
    expect(await column(page, 'Lead').locator('[data-deal-id] [data-state]').count()).toBe(0);
    await pointUntil(page, date, page.getByRole('tooltip'));
    expect(await page.getByRole('tooltip').textContent()).toBe('The expected close date has passed');

    await card('No step').getByRole('button', { name: 'No next step' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/pipeline?health=nostep');
    await page.getByText('Showing deals with no next step').waitFor();
    await expect.poll(() => titles(column(page, 'Lead'))).toEqual(['No step']);
    await card('No step').getByRole('button', { name: 'No next step' }).click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe('#/pipeline');
    await expect.poll(() => cards(column(page, 'Lead')).count()).toBe(4);
    await page.close();

    // A tiny positive setting makes the deal with a next step stale.
    await invoke('settings_set', { key: 'staleDealDays', value: '0.00001' });
    const stale = await board(p.id, '?health=stale');
    await stale.getByText('Showing stale deals').waitFor();
    await expect.poll(() => titles(column(stale, 'Lead'))).toContain('Planned');
    expect(await stale.locator('[data-deal-id]', { hasText: 'Planned' }).getByRole('button').textContent()).toBe('Stale');
    await stale.getByRole('button', { name: 'Clear the health filter' }).click();
    await expect.poll(() => stale.evaluate(() => location.hash)).toBe('#/pipeline');
    await invoke('settings_set', { key: 'staleDealDays', value: '14' });
    await stale.close();
    // Other files count every open follow-up as due soon.
    await invoke('followup_delete', { id: next.id });
  });
});

describe('quick add, open and delete', () => {
  it('reads title and amount, ignores an empty title, clears on Escape and keeps the text on failure', async () => {
    const p = await pipeline();
    const page = await board(p.id);
    const creates = sent(page, 'deal_create');
    const field = page.getByRole('textbox', { name: 'Add a deal to Lead' });
    await field.fill('Website redesign 4.5k');
    await field.press('Enter');
    await expect.poll(() => field.inputValue()).toBe('');
    expect(creates[0]).toEqual({ input: { title: 'Website redesign', stageId: p.stages.Lead.id, valueCents: 450_000, currency: 'USD' } });
    await field.fill('Q3 retainer');
    await field.press('Enter');
    await expect.poll(() => creates.length).toBe(2);
    expect(creates[1]).toMatchObject({ input: { title: 'Q3 retainer', valueCents: 0 } });
    // The field clears when the create answers: typing before that would be wiped.
    await expect.poll(() => field.inputValue()).toBe('');
    await field.fill('Support €1,200');
    await field.press('Enter');
    await expect.poll(() => creates.length).toBe(3);
    expect(creates[2]).toMatchObject({ input: { title: 'Support', valueCents: 120_000 } });
    await expect.poll(() => titles(column(page, 'Lead'))).toEqual(['Website redesign', 'Q3 retainer', 'Support']);
    await field.fill('   ');
    await field.press('Enter');
    await field.fill('Dropped');
    await field.press('Escape');
    expect(await field.inputValue()).toBe('');
    await page.waitForTimeout(200);
    expect(creates.length).toBe(3);

    const contacted = page.getByRole('textbox', { name: 'Add a deal to Contacted' });
    await invoke('stage_required_set', { stageId: p.stages.Contacted.id, fieldKeys: ['value'] });
    await page.reload();
    await contacted.fill('No value yet');
    await contacted.press('Enter');
    const prompt = page.getByRole('dialog', { name: 'Contacted needs a few details' });
    await prompt.getByRole('button', { name: 'Cancel' }).click();
    await prompt.waitFor({ state: 'detached' });
    expect(await contacted.inputValue()).toBe('No value yet');
    await page.close();
  });

  it('Ctrl+N and "New" focus the first open stage; a click opens the deal; Backspace deletes with Undo', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Throwaway', stageId: p.stages.Proposal.id });
    const page = await board(p.id, '?health=nostep');
    await page.locator('body').click({ position: { x: 900, y: 20 } });
    await page.keyboard.press('Control+n');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Add a deal to Lead');
    await page.getByRole('textbox', { name: 'Add a deal to Lead' }).press('Escape');
    await page.getByRole('button', { name: /^New/ }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Add a deal to Lead');

    const card = page.getByRole('button', { name: 'Throwaway, $0' });
    expect(await card.getAttribute('aria-roledescription')).toBe('Deal card. Press Space to pick up, arrows to move, Space to drop.');
    await card.click();
    await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/pipeline?health=nostep&deal=${d.id}`);
    // The hash changes at once, the sheet shows once its scripts are in and then takes the focus:
    // the card gets it back only after that, as a user would give it.
    const sheet = page.getByRole('dialog', { name: 'Deal' });
    await sheet.waitFor();
    await expect.poll(() => sheet.evaluate((el) => el.contains(document.activeElement))).toBe(true);
    await card.focus();
    await expect.poll(() => card.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press('Backspace');
    await page.getByText('Deleted Throwaway').waitFor();
    await expect.poll(() => card.count()).toBe(0);
    await page.getByRole('button', { name: 'Undo' }).click();
    await card.waitFor();
    expect((await getDeal(d.id)).title).toBe('Throwaway');
    await page.close();
  });
});

describe('pipelines', () => {
  it('[ and ] switch between active pipelines, wrapping, not with a modifier, and the choice survives a reload', async () => {
    const a = await pipeline(`Alpha line ${Date.now()}`);
    const b = await pipeline(`Beta line ${Date.now()}`);
    const list = ((await invoke('pipeline_list')) as { id: number; name: string; archivedAt: number | null }[]).filter((x) => !x.archivedAt);
    const page = await board(b.id);
    const title = () => page.locator('header h1').textContent();
    expect(await title()).toBe(b.name);
    await page.keyboard.press(']');
    const after = list[(list.findIndex((x) => x.id === b.id) + 1) % list.length];
    await expect.poll(title).toBe(after.name);
    await page.keyboard.press('[');
    await expect.poll(title).toBe(b.name);
    await page.keyboard.press('[');
    await expect.poll(title).toBe(a.name);
    await page.keyboard.press('Control+]');
    await page.waitForTimeout(150);
    expect(await title()).toBe(a.name);
    await page.getByRole('button', { name: `Pipeline: ${a.name}` }).click();
    await page.getByText('Switch pipelines').waitFor();
    await page.keyboard.press('Escape');
    await page.close();

    // A page without the init script reads what the last one stored.
    const again = await s.newPage();
    await again.goto(pageUrl('dist/index.html', '#/pipeline'));
    await again.evaluate((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), a.id);
    await again.reload();
    await expect.poll(() => again.locator('header h1').textContent()).toBe(a.name);

    await again.close();
  });
});
