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

// Names unique to this file: the backend is shared with the other test files.
const run = Date.now().toString(36);

async function open(): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 640, height: 132 });
  await page.goto(pageUrl('dist/index.html', '#/capture'));
  await focused(page);
  return page;
}

/** The line takes the focus a frame after the card shows. */
async function focused(page: Page) {
  await page.waitForFunction(() => document.activeElement?.getAttribute('aria-label')?.startsWith('Quick capture'));
}

const input = (page: Page) => page.getByRole('textbox', { name: /^Quick capture/ });
const reading = (page: Page) => page.getByTestId('capture-reading');
const mode = (page: Page) => page.getByRole('tab', { selected: true }).textContent();
const shown = (page: Page) => page.locator('[data-shown]').getAttribute('data-shown');

async function searchOne(name: string): Promise<number | null> {
  const r = (await invoke('contacts_search', { query: { query: name, limit: 1 } })) as { ids: number[] };
  return r.ids[0] ?? null;
}

describe('the capture line', () => {
  it('is focused, steps through its modes by key and reads the line as typed', async () => {
    const page = await open();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Quick capture: Contact');
    expect(await reading(page).textContent()).toBe('Add an email or phone, @Company and #tags');

    const modes: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page.keyboard.press('Tab');
      modes.push((await mode(page))!);
    }
    expect(modes).toEqual(['Note', 'Follow-up', 'Deal', 'Contact']);
    await page.keyboard.press('Shift+Tab');
    expect(await mode(page)).toBe('Deal');
    expect(await reading(page).textContent()).toBe('Add a value and @Company');
    for (const [key, want] of [
      ['Control+2', 'Note'],
      ['Control+3', 'Follow-up'],
      ['Control+1', 'Contact'],
      ['Control+4', 'Deal'],
    ]) {
      await page.keyboard.press(key);
      expect(await mode(page)).toBe(want);
    }
    // A click on a tab chooses it and leaves the focus in the line.
    await page.getByRole('tab', { name: 'Contact' }).click();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Quick capture: Contact');

    await input(page).fill('Anna Berg anna@example.com +1 (555) 010-2000 @Acme Widgets Inc #lead #vip');
    expect(await reading(page).textContent()).toBe('Name Anna BergEmail anna@example.comPhone +1 (555) 010-2000Company Acme Widgets IncTags lead, vip');

    await page.keyboard.press('Control+3');
    await input(page).fill('Call Bo');
    expect(await reading(page).textContent()).toBe('Do Call BoWhen Add a date, e.g. tomorrow 3pm');
    await page.close();
  });
});

describe('saving', () => {
  it('creates a contact with its company and tags, then empties the card', async () => {
    const page = await open();
    await input(page).fill(`Anna Berg${run} anna.${run}@example.com +1 (555) 010-2000 @Acme Widgets ${run} #lead #vip`);
    await page.keyboard.press('Enter');
    // In a browser tab the card stays, emptied for the next line.
    await expect.poll(() => input(page).inputValue()).toBe('');
    expect(await shown(page)).toBe('true');
    const id = await searchOne(`Berg${run}`);
    expect(id).not.toBeNull();
    const c = (await invoke('contact_get', { id })) as { name: string; email: string; phone: string; companyId: number; tagIds: number[] };
    expect([c.name, c.email, c.phone]).toEqual([`Anna Berg${run}`, `anna.${run}@example.com`, '+1 (555) 010-2000']);
    const { company } = (await invoke('company_get', { id: c.companyId })) as { company: { name: string } };
    expect(company.name).toBe(`Acme Widgets ${run}`);
    const tags = (await invoke('tag_list')) as { id: number; name: string }[];
    expect(c.tagIds.map((t) => tags.find((x) => x.id === t)?.name).sort()).toEqual(['lead', 'vip']);
    await page.close();
  });

  it('logs a note on the named contact, a follow-up due in two days and a deal in the first open stage', async () => {
    const contactId = ((await invoke('contact_create', { input: { name: `Nora Quill${run}` } })) as { id: number }).id;
    const page = await open();

    await page.keyboard.press('Control+2');
    await input(page).fill(`@[Nora Quill${run}] called about the renewal`);
    await page.keyboard.press('Enter');
    await expect.poll(() => input(page).inputValue()).toBe('');
    expect(await shown(page)).toBe('true');
    const acts = (await invoke('activities_for', { contactId })) as { kind: string; body: string }[];
    expect(acts.some((a) => a.kind === 'note' && a.body === 'called about the renewal')).toBe(true);

    await page.reload();
    await focused(page);
    await page.keyboard.press('Control+3');
    const before = Date.now();
    await input(page).fill(`Send the proposal${run} @Nora +2d`);
    await page.keyboard.press('Enter');
    await expect.poll(() => input(page).inputValue()).toBe('');
    expect(await shown(page)).toBe('true');
    const fus = (await invoke('followups_list', { range: 'all' })) as { note: string | null; dueAt: number }[];
    const fu = fus.find((f) => f.note === `Send the proposal${run}`)!;
    const due = new Date(fu.dueAt * 1000);
    const want = new Date(before);
    want.setDate(want.getDate() + 2);
    want.setHours(9, 0, 0, 0);
    expect(due.getTime()).toBe(want.getTime());

    await page.reload();
    await focused(page);
    await page.keyboard.press('Control+4');
    await input(page).fill(`Website${run} 4.5k EUR @Acme`);
    await page.keyboard.press('Enter');
    await expect.poll(() => input(page).inputValue()).toBe('');
    expect(await shown(page)).toBe('true');
    const boot = (await invoke('get_bootstrap_data')) as {
      deals: { id: number; title: string; stageId: number; valueCents: number; currency: string }[];
      stages: { id: number; pipelineId: number; kind: string; position: number }[];
      pipelines: { id: number; isDefault: boolean; archivedAt: number | null }[];
    };
    const deal = boot.deals.find((d) => d.title === `Website${run}`)!;
    const pipeline = boot.pipelines.find((p) => p.isDefault && p.archivedAt === null)!;
    const first = boot.stages.filter((st) => st.pipelineId === pipeline.id && st.kind === 'open').sort((a, b) => a.position - b.position)[0];
    expect([deal.stageId, deal.valueCents, deal.currency]).toEqual([first.id, 450_000, 'EUR']);
    await page.close();
  });

  it('shows "Saving" while a save runs and ignores a second Return', async () => {
    const page = await open();
    let creates = 0;
    await page.route('**/invoke/contact_create', async (route) => {
      creates++;
      await new Promise((r) => setTimeout(r, 600));
      await route.continue();
    });
    await input(page).fill(`Slow Sam${run}`);
    await page.keyboard.press('Enter');
    await page.keyboard.press('Enter');
    await expect.poll(() => reading(page).textContent()).toBe('Saving');
    await expect.poll(() => input(page).inputValue()).toBe('');
    expect(await shown(page)).toBe('true');
    expect(creates).toBe(1);
    const r = (await invoke('contacts_search', { query: { query: `Sam${run}` } })) as { ids: number[] };
    expect(r.ids).toHaveLength(1);
    await page.close();
  });
});

describe('refusals', () => {
  it('shows each under the line, keeps the line and clears on the next edit', async () => {
    const page = await open();
    const cases: [string, string, string][] = [
      ['Control+1', '@Acme', 'Type a name'],
      ['Control+2', '@[Zed Nobody] hi', 'No contact matches “Zed Nobody”'],
      ['Control+2', 'hello there', 'Add @[Name] for the contact'],
      ['Control+3', 'call Bo', 'Add a date, e.g. tomorrow 3pm'],
      ['Control+4', '4.5k', 'Type a deal title'],
    ];
    for (const [key, line, message] of cases) {
      await page.keyboard.press(key);
      await input(page).fill(line);
      await page.keyboard.press('Enter');
      await expect.poll(() => page.getByRole('alert').textContent()).toBe(message);
      expect(await input(page).inputValue()).toBe(line);
      expect(await shown(page)).toBe('true');
    }
    await input(page).press('End');
    await page.keyboard.type('x');
    expect(await page.getByRole('alert').count()).toBe(0);

    // The backend's own message, and a fallback for a refusal without one.
    await page.keyboard.press('Control+1');
    for (const [message, want] of [
      ['A contact needs a shorter name', 'A contact needs a shorter name'],
      ['', 'Could not save'],
    ]) {
      await page.route('**/invoke/contact_create', (route) =>
        route.fulfill({
          status: 200,
          contentType: 'application/json',
          headers: { 'Access-Control-Allow-Origin': '*' },
          body: JSON.stringify({ err: { code: 'invalid_input', message } }),
        }),
      );
      await input(page).fill(`Refused Rita${run}`);
      await page.keyboard.press('Enter');
      await expect.poll(() => page.getByRole('alert').textContent()).toBe(want);
      expect(await input(page).inputValue()).toBe(`Refused Rita${run}`);
      await page.unroute('**/invoke/contact_create');
    }
    expect(await searchOne(`Rita${run}`)).toBeNull();
    await page.close();
  });
});

describe('dismissing', () => {
  it('Escape fades the card out', async () => {
    const page = await open();
    expect(await shown(page)).toBe('true');
    await page.keyboard.press('Escape');
    await expect.poll(() => shown(page)).toBe('false');
    await page.close();
  });
});
