import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, type Session } from './browser';

// The assistant's pieces against the development backend's scripted provider
// (QUORVANE_AI_FAKE=1, set by setup.ts): events over the stream, the live answer, the stored
// conversation with its chips and cards, approving a card.

let s: Session;
const t = Date.now();
let zed: { id: number; name: string };

beforeAll(async () => {
  s = await launch();
  await invoke('ai_provider_save', { provider: 'anthropic', key: `sk-ant-test-${t}-0123456789` });
  await invoke('settings_set', { key: 'aiFirstUseAccepted', value: 'true' });
  zed = (await invoke('contact_create', { input: { name: `Quincy Zed${t}` } })) as typeof zed;
});
afterAll(async () => {
  // Later files find the assistant as a fresh data folder has it: off, no key.
  await invoke('ai_provider_remove', { provider: 'anthropic' });
  await invoke('settings_set', { key: 'aiFirstUseAccepted', value: 'false' });
  await s.close();
});

async function open(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist-e2e/e2e/assistant.html'));
  await page.waitForFunction(() => (window as unknown as { qvReady?: boolean }).qvReady === true);
  return page;
}

async function ask(page: Page, question: string) {
  await page.getByRole('textbox', { name: 'Question' }).fill(question);
  await page.getByRole('button', { name: 'Send' }).click();
}

const liveState = (page: Page) => page.getByRole('region', { name: 'Live answer' }).getAttribute('data-busy');

/** From now on, notes in the page whether the live answer was ever busy: a loaded machine can
 * stream a short answer between two polls. */
async function watchBusy(page: Page): Promise<() => Promise<boolean>> {
  await page.evaluate(() => {
    const w = window as unknown as { sawBusy: boolean };
    w.sawBusy = false;
    const look = () => {
      if (document.querySelector('[aria-label="Live answer"][data-busy="busy"]')) w.sawBusy = true;
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-busy'] });
    look();
  });
  return () => page.evaluate(() => (window as unknown as { sawBusy: boolean }).sawBusy);
}

describe('the assistant', () => {
  it('streams an answer, then shows it stored with its search chip and a citation chip', async () => {
    const page = await open();
    const sawBusy = await watchBusy(page);
    await ask(page, `Who is zed${t}?`);
    await expect.poll(sawBusy).toBe(true);
    await expect.poll(() => liveState(page), { timeout: 30_000 }).toBe('idle');
    const answer = page.getByRole('article', { name: 'Answer' });
    await answer.getByText(`Who is zed${t}?`).waitFor();
    await answer.getByRole('button', { name: 'Searched records · 1 result' }).click();
    await answer.getByText(`Query: zed${t}`).waitFor();
    await answer.getByText(`Looked at: ${zed.name}`).waitFor();
    expect(await answer.locator('p', { hasText: 'The closest match is' }).textContent()).toContain('Nothing changes until you approve a proposal.');
    await answer.getByRole('button', { name: zed.name, exact: true }).click();
  });

  it('a proposal becomes a card; approving it runs the change', async () => {
    const page = await open();
    await ask(page, `Please log a call`);
    const card = page.getByRole('region').filter({ hasText: 'Log activity · waiting for you' });
    await card.waitFor({ timeout: 30_000 });
    await expect.poll(() => liveState(page), { timeout: 30_000 }).toBe('idle');
    // The stored answer leaves the card's own call out of the chip row.
    expect(await page.getByRole('button', { name: /^Log activity/ }).count()).toBe(0);
    // The card is named by its summary; the waiting note goes once it is decided.
    const decided = page.getByRole('region', { name: (await card.getAttribute('aria-label'))!, exact: true });
    await card.getByRole('button', { name: 'Approve' }).click();
    await decided.getByText('Done', { exact: true }).waitFor();
    expect(await decided.getByRole('button', { name: 'Approve' }).count()).toBe(0);
    const actions = (await invoke('ai_actions_log')) as { tool: string; status: string }[];
    expect(actions.find((a) => a.tool === 'log_activity')?.status).toBe('executed');
  });

  it('a long answer grows while streaming and a stop ends it', async () => {
    const page = await open();
    await ask(page, 'Tell me everything');
    const live = page.getByRole('region', { name: 'Live answer' });
    await live.getByText('Here is what stands out').waitFor();
    const first = (await live.textContent())!.length;
    await expect.poll(async () => (await live.textContent())!.length).toBeGreaterThan(first);
    await page.getByRole('button', { name: 'Stop' }).click();
    await expect.poll(() => liveState(page)).toBe('idle');
  });
});
