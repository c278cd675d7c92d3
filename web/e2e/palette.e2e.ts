import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { launch, ownBackend, staticUrl, type OwnBackend, type Session } from './browser';

// The command palette on a backend of its own: pipeline counts and "the first five by id"
// depend on every record there is.

let s: Session;
let backend: OwnBackend;
let anna: { id: number };

const call = (command: string, args: unknown = {}) => backend.call(command, args);

beforeAll(async () => {
  backend = await ownBackend('palette');
  anna = (await call('contact_create', { input: { name: 'Anna Berg', email: 'anna@example.com' } })) as { id: number };
  await call('contact_create', { input: { name: 'Annika Ost' } });
  for (const n of [1, 2, 3, 4, 5, 6, 7]) await call('company_create', { input: { name: `Zeta ${n}` } });
  await call('plan_save', { plan: { name: 'Onboarding', mode: 'fixed', steps: [{ kind: 'call', title: 'Call', delayDays: 0, delayFrom: 'start' }] } });
  await call('view_save', { view: { entity: 'contact', name: 'Customers', filters: [{ field: 'lifecycle', op: 'is', value: 'customer' }] } });
  s = await launch();
}, 120_000);

afterAll(async () => {
  await s?.close();
  await backend?.stop();
});

async function open(hash = '/today'): Promise<Page> {
  const page = await s.newPage();
  await page.setViewportSize({ width: 1400, height: 1000 });
  await page.goto(`${staticUrl()}/dist/index.html?backend=http&backendUrl=${encodeURIComponent(backend.url)}&token=${backend.token}#${hash}`);
  await page.locator('main').first().waitFor();
  return page;
}
const palette = (page: Page) => page.getByRole('dialog', { name: 'Command palette' });
async function openPalette(page: Page) {
  await page.keyboard.press('Control+k');
  await palette(page).waitFor();
  return palette(page).getByPlaceholder('Search or type a command');
}
const items = (page: Page) =>
  palette(page)
    .getByRole('option')
    .evaluateAll((os) => os.map((o) => o.getAttribute('data-value')));
const groups = (page: Page) => palette(page).locator('[cmdk-group-heading]').allTextContents();

it('opens with Ctrl+K, closes with Escape and starts again at root and empty', async () => {
  const page = await open(`/contacts/${anna.id}`);
  await page.getByRole('main', { name: 'Contacts' }).waitFor();
  const input = await openPalette(page);
  expect(await groups(page)).toEqual(['Recent', 'Actions']);
  expect((await items(page))[0]).toBe(`r-c-${anna.id}`);
  await input.fill('ann');
  await palette(page)
    .getByRole('option', { name: /Anna Berg/ })
    .click();
  await palette(page).getByPlaceholder('Actions for Anna Berg').waitFor();
  await page.keyboard.press('Escape');
  await palette(page).waitFor({ state: 'detached' });
  const again = await openPalette(page);
  expect(await again.inputValue()).toBe('');
  expect(await groups(page)).toContain('Actions');
  await page.close();
});

it('finds contacts in the backend and offers their actions', async () => {
  const page = await open();
  const input = await openPalette(page);
  await input.fill('ann');
  await palette(page)
    .getByRole('option', { name: /Anna Berg.*anna@example\.com/ })
    .waitFor();
  await palette(page)
    .getByRole('option', { name: /Anna Berg/ })
    .click();
  expect(await items(page)).toEqual(['ctx-open', 'ctx-followup', 'ctx-call', 'ctx-email', 'ctx-meeting', 'ctx-note', 'ctx-copy']);
  await page.keyboard.press('Backspace');
  await palette(page).getByPlaceholder('Search or type a command').waitFor();
  await palette(page).getByPlaceholder('Search or type a command').fill('ann');
  await palette(page)
    .getByRole('option', { name: /Anna Berg/ })
    .click();
  await palette(page).getByRole('option', { name: 'Log call' }).click();
  await page.waitForURL(new RegExp(`#/contacts/${anna.id}\\?log=call$`));

  await openPalette(page);
  await palette(page).getByPlaceholder('Search or type a command').fill('anna');
  await palette(page)
    .getByRole('option', { name: /Anna Berg/ })
    .click();
  await palette(page).getByRole('option', { name: 'Add follow-up' }).click();
  const dialog = page.getByRole('dialog', { name: 'New follow-up' });
  await dialog.getByText('Anna Berg').waitFor();
  await page.close();
});

it('matches companies, views, actions and plans; switches pipelines with two', async () => {
  const page = await open(`/contacts/${anna.id}`);
  await page.getByRole('main', { name: 'Contacts' }).waitFor();
  const input = await openPalette(page);
  await input.fill('zeta');
  await expect.poll(async () => (await items(page)).filter((v) => v?.startsWith('co-'))).toHaveLength(5);
  const ids = (await items(page)).filter((v) => v?.startsWith('co-')).map((v) => Number(v!.slice(3)));
  expect(ids).toEqual([...ids].sort((a, b) => a - b));
  await input.fill('pip');
  expect(await groups(page)).not.toContain('Pipelines');
  await input.fill('go set');
  expect(await items(page)).toEqual(['a-go.settings']);
  await input.fill('view');
  await palette(page).getByRole('option', { name: 'Contacts ▸ Customers' }).first().waitFor();
  await input.fill('as');
  expect(await groups(page)).not.toContain('Assistant');
  // With the assistant off, text that matches nothing leaves the list empty.
  await input.fill('xyzzy nothing');
  await palette(page).getByText('No results').waitFor();
  await input.fill('start');
  await palette(page).getByRole('option', { name: 'Start plan “Onboarding”' }).click();
  await page.getByText('Started “Onboarding”').waitFor();
  await page.close();

  await call('pipeline_save', { input: { name: 'Renewals', template: 'sales', makeDefault: false } });
  await call('settings_set', { key: 'aiEnabled', value: 'true' });
  const two = await open();
  const box = await openPalette(two);
  await box.fill('pip');
  await palette(two).getByRole('option', { name: 'Switch to Renewals' }).waitFor();
  expect((await items(two)).filter((v) => v?.startsWith('p-'))).toHaveLength(2);
  await box.fill('as');
  expect(await groups(two)).not.toContain('Assistant');
  await box.fill('ask');
  await palette(two).getByRole('option', { name: 'Ask: “ask”' }).waitFor();
  await box.fill('pip');
  await palette(two).getByRole('option', { name: 'Switch to Renewals' }).click();
  await two.waitForURL(/#\/pipeline$/);
  expect(await two.evaluate(() => localStorage.getItem('quorvane.boardPipeline'))).not.toBeNull();
  await two.close();
});
