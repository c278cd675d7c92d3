import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { invoke, launch, pageUrl, sent, reportPages, type Session } from './browser';

// "AI assistant" in Settings against the development backend's scripted provider, which takes any
// key of 20 or more characters without white space and refuses keys holding "bad".

let s: Session;
// Later files find the assistant's settings as they were: these tests change them all.
const touched: Record<string, string> = {
  aiMode: 'assist',
  aiModelAnthropic: '',
  aiAutoTools: '',
  aiMonthlyCapCents: '1000',
  aiPrices: '{}',
  aiExcludeTag: 'private',
  aiExcludeNotes: 'false',
  aiToneNotes: '',
  aiBriefingTime: '08:30',
  aiFirstUseAccepted: 'false',
};
let before: Record<string, string> = {};
beforeAll(async () => {
  s = await launch();
  before = (await invoke('settings_get')) as Record<string, string>;
  await invoke('ai_provider_remove', { provider: 'anthropic' }).catch(() => null);
  await invoke('ai_provider_remove', { provider: 'openai' }).catch(() => null);
});
// Every open page holds an event stream, and the browser allows six connections to one host.
afterEach(async (ctx) => {
  await reportPages(ctx);
  for (const p of s.context.pages()) await p.close();
});
afterAll(async () => {
  await invoke('ai_provider_remove', { provider: 'anthropic' }).catch(() => null);
  await invoke('ai_provider_remove', { provider: 'openai' }).catch(() => null);
  for (const [key, fallback] of Object.entries(touched)) await invoke('settings_set', { key, value: before[key] ?? fallback });
  await s.close();
});

const settings = async () => (await invoke('settings_get')) as Record<string, string>;

async function open(): Promise<Page> {
  const page = await s.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(pageUrl('dist/index.html', '#/settings#assistant'));
  await page.locator('#assistant').getByText('Ask questions about your CRM').waitFor();
  return page;
}

/** The bodies sent to one command from now on. */
describe('AI assistant settings', () => {
  it('without a key shows the provider rows and the blocks, but no defaults or Auto tools', async () => {
    const page = await open();
    const section = page.locator('#assistant');
    await section
      .getByText('It runs on your own OpenAI or Anthropic key, straight from this computer. With no key, the app makes no calls to any AI provider.', { exact: false })
      .waitFor();
    expect(await section.getByText('Not connected', { exact: true }).count()).toBe(2);
    expect(await section.getByRole('button', { name: 'Connect' }).count()).toBe(2);
    for (const block of ['Cost', 'Privacy', 'Writing', 'Daily briefing']) await section.getByRole('heading', { name: block }).waitFor();
    const logged = ((await invoke('ai_actions_log')) as unknown[]).length;
    if (logged === 0) await section.getByText('Changes the assistant proposes or makes show here.').waitFor();
    else await section.getByText(`Assistant activity (${logged})`).waitFor();
    expect(await section.getByRole('combobox', { name: 'Default mode' }).count()).toBe(0);
    expect(await section.getByText('In Auto mode, these may run without asking').count()).toBe(0);
    expect(await section.getByRole('switch', { name: 'Assistant on' }).count()).toBe(0);
    expect(await section.getByRole('button', { name: 'Run the briefing now' }).isDisabled()).toBe(true);
  });

  it('connects a key through the dialog: a short key is refused, a rejected key saves nothing', async () => {
    const page = await open();
    const section = page.locator('#assistant');
    const saves = sent(page, 'ai_provider_save');
    const tests = sent(page, 'ai_provider_test');
    await section.getByRole('button', { name: 'Connect' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Connect the assistant' });
    await dialog.getByText('Step 2 of 3').waitFor();
    // Opened for a chosen provider: no way back to step 1.
    expect(await dialog.getByRole('button', { name: 'Back', exact: true }).count()).toBe(0);
    const key = dialog.getByLabel('Paste your key here');
    expect(await key.getAttribute('type')).toBe('password');
    expect(await key.getAttribute('autocomplete')).toBe('off');
    expect(await key.getAttribute('placeholder')).toBe('sk-ant-…');
    const go = dialog.getByRole('button', { name: 'Test and connect' });

    await key.fill('  sk-ant-0123456789ab  ');
    expect((await key.inputValue()).trim()).toHaveLength(19);
    expect(await go.isDisabled()).toBe(true);

    await key.fill('sk-ant-bad-0123456789abcdef');
    await go.click();
    await dialog.getByText('Step 3 of 3').waitFor();
    await dialog.getByRole('alert').waitFor();
    await dialog.getByRole('button', { name: 'Back to the key' }).click();
    await dialog.getByText('Step 2 of 3').waitFor();
    expect(await key.inputValue()).toBe('sk-ant-bad-0123456789abcdef');
    expect(saves).toHaveLength(0);
    expect(tests).toEqual([{ provider: 'anthropic', key: 'sk-ant-bad-0123456789abcdef' }]);
    expect((await invoke('ai_status')) as { providers: { connected: boolean }[] }).toMatchObject({
      providers: [{ connected: false }, { connected: false }],
    });

    await key.fill(' sk-ant-good-0123456789fXYZ ');
    await go.click();
    await dialog.getByText('Connected. claude-sonnet-5-5 answered. The assistant is on.').waitFor();
    expect(saves).toEqual([{ provider: 'anthropic', key: 'sk-ant-good-0123456789fXYZ' }]);
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
    await section.getByText('Key sk-…fXYZ in the keyring').waitFor();
    expect(await section.getByText('Not connected', { exact: true }).count()).toBe(1);
    expect((await settings()).aiEnabled).toBe('true');
    // The key is never shown back, and the dialog opens empty.
    expect(await page.content()).not.toContain('0123456789fXYZ');
    await section.getByRole('button', { name: 'Connect' }).click();
    await dialog.getByText('Step 2 of 3').waitFor();
    expect(await dialog.getByLabel('Paste your key here').inputValue()).toBe('');
    expect(await dialog.getByLabel('Paste your key here').getAttribute('placeholder')).toBe('sk-…');
  });

  it('with a key saves the model, a custom model id, the default mode and the Auto tools', async () => {
    await invoke('ai_provider_save', { provider: 'anthropic', key: 'sk-ant-good-0123456789fXYZ' });
    await invoke('settings_set', { key: 'aiAutoTools', value: 'add_tag' });
    const page = await open();
    const section = page.locator('#assistant');
    const model = section.getByRole('combobox', { name: 'Anthropic model' });
    await model.waitFor();
    const options = await model.locator('option').allTextContents();
    expect(options.at(-1)).toBe('Custom model ID…');
    const other = (await model.locator('option').evaluateAll((os) => os.map((o) => (o as HTMLOptionElement).value)))
      .slice(0, -1)
      .find((v) => v !== '' && v !== 'claude-sonnet-5-5');
    expect(other).toBeTruthy();
    await model.selectOption(other!);
    await expect.poll(async () => (await settings()).aiModelAnthropic).toBe(other);

    await expect.poll(() => model.inputValue()).toBe(other);
    await model.selectOption({ label: 'Custom model ID…' });
    const custom = section.getByRole('textbox', { name: 'Custom model ID' });
    expect(await custom.inputValue()).toBe(other);
    await custom.fill('  my-model-1  ');
    await custom.press('Enter');
    await expect.poll(async () => (await settings()).aiModelAnthropic).toBe('my-model-1');
    // The current id is offered even when the provider does not list it.
    await expect.poll(() => model.inputValue()).toBe('my-model-1');

    await section.getByRole('combobox', { name: 'Default mode' }).selectOption({ label: 'Auto' });
    await expect.poll(async () => (await settings()).aiMode).toBe('auto');
    await expect.poll(async () => ((await invoke('ai_status')) as { mode: string }).mode).toBe('auto');
    // The switch turns the assistant off for the screens too.
    const onSwitch = section.getByRole('switch', { name: 'Assistant on' });
    await onSwitch.click();
    await expect.poll(async () => ((await invoke('ai_status')) as { enabled: boolean }).enabled).toBe(false);
    await onSwitch.click();
    await expect.poll(async () => (await settings()).aiEnabled).toBe('true');
    // One provider: no default provider choice.
    expect(await section.getByRole('combobox', { name: 'Default provider' }).count()).toBe(0);

    const addTag = section.getByRole('checkbox', { name: 'Add tag' });
    expect(await addTag.isChecked()).toBe(true);
    await section.getByRole('checkbox', { name: 'Log activity' }).check();
    await expect.poll(async () => (await settings()).aiAutoTools).toBe('add_tag,log_activity');
    await section.getByRole('checkbox', { name: 'Log activity' }).uncheck();
    await addTag.uncheck();
    await expect.poll(async () => (await settings()).aiAutoTools).toBe('');
  });

  it('saves the cap and prices in cents, ignoring negative prices', async () => {
    await invoke('settings_set', { key: 'aiPrices', value: JSON.stringify({ 'claude-sonnet-5-5': [300, 1500] }) });
    const page = await open();
    const section = page.locator('#assistant');
    const cap = section.getByRole('spinbutton', { name: 'Monthly cap in dollars' });
    for (const [typed, cents] of [
      ['12.5', '1250'],
      ['-3', '0'],
    ]) {
      await cap.fill(typed);
      await cap.blur();
      await expect.poll(async () => (await settings()).aiMonthlyCapCents).toBe(cents);
    }
    await section.getByRole('progressbar', { name: 'Spending this month' }).waitFor();

    await section.getByText('Price table', { exact: true }).click();
    const input = section.getByRole('spinbutton', { name: 'claude-sonnet-5-5 price per million input tokens' });
    expect(await input.inputValue()).toBe('3');
    const writes = sent(page, 'settings_set');
    await input.fill('-1');
    await input.blur();
    await expect.poll(() => input.inputValue()).toBe('3');
    expect(writes).toHaveLength(0);
    await input.fill('3.1');
    await input.blur();
    await expect.poll(async () => JSON.parse((await settings()).aiPrices)).toEqual({ 'claude-sonnet-5-5': [310, 1500] });
  });

  it('saves the privacy tag, the tone notes and the briefing time on leaving them', async () => {
    const page = await open();
    const section = page.locator('#assistant');
    const tag = section.getByRole('textbox', { name: 'Exclusion tag' });
    expect(await tag.inputValue()).toBe((await settings()).aiExcludeTag ?? 'private');
    await tag.fill('  secret ');
    await tag.blur();
    await expect.poll(async () => (await settings()).aiExcludeTag).toBe('secret');

    const tone = section.getByPlaceholder('Friendly and brief. Sign off with my first name.');
    await tone.fill('Short and warm.');
    await tone.blur();
    await expect.poll(async () => (await settings()).aiToneNotes).toBe('Short and warm.');

    const time = section.getByLabel('Briefing time');
    await time.fill('07:15');
    await time.blur();
    await expect.poll(async () => (await settings()).aiBriefingTime).toBe('07:15');

    await section.getByRole('switch', { name: 'Never send notes' }).click();
    await expect.poll(async () => (await settings()).aiExcludeNotes).toBe('true');
  });

  it('runs the briefing now and opens its conversation', async () => {
    await invoke('ai_provider_save', { provider: 'anthropic', key: 'sk-ant-good-0123456789fXYZ' });
    const page = await open();
    const run = page.locator('#assistant').getByRole('button', { name: 'Run the briefing now' });
    await expect.poll(() => run.isEnabled()).toBe(true);
    await run.click();
    await expect.poll(() => page.evaluate(() => location.hash)).toMatch(/^#\/assistant\/\d+$/);
  });

  it('lists what the assistant did, and Undo undoes an executed action', async () => {
    await invoke('ai_provider_save', { provider: 'anthropic', key: 'sk-ant-good-0123456789fXYZ' });
    await invoke('settings_set', { key: 'aiFirstUseAccepted', value: 'true' });
    const ada = (await invoke('contact_create', { input: { name: `Ada Undo${Date.now()}` } })) as { id: number };
    await invoke('ai_chat_send', {
      threadId: null,
      text: 'log a call with Ada',
      context: { entity: 'contact', id: ada.id },
      newThread: { mode: 'assist' },
    });
    type Logged = { id: number; tool: string; status: string; threadId: number };
    const proposed = async () => ((await invoke('ai_actions_log')) as Logged[]).find((a) => a.tool === 'log_activity' && a.status === 'proposed');
    await expect.poll(proposed, { timeout: 20_000 }).toBeTruthy();
    const action = (await proposed())!;
    await invoke('ai_action_decide', { actionId: action.id, decision: 'approve', edits: null });

    const page = await open();
    const section = page.locator('#assistant');
    const count = ((await invoke('ai_actions_log')) as Logged[]).length;
    await section.getByText(`Assistant activity (${count})`).click();
    const row = section.getByRole('listitem').filter({ has: page.locator(`a[href$="/assistant/${action.threadId}"]`) });
    await row.getByText('Done ·', { exact: false }).waitFor();
    await row.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(async () => ((await invoke('ai_actions_log')) as Logged[]).find((a) => a.id === action.id)?.status).toBe('undone');
    await row.getByText('Undone ·', { exact: false }).waitFor();
    expect(await row.getByRole('button', { name: 'Undo' }).count()).toBe(0);
  });

  it('with two keys chooses the default provider; removing the last key turns the assistant off', async () => {
    await invoke('ai_provider_save', { provider: 'anthropic', key: 'sk-ant-good-0123456789fXYZ' });
    await invoke('ai_provider_save', { provider: 'openai', key: 'sk-good-0123456789abcdWXYZ' });
    const page = await open();
    const section = page.locator('#assistant');
    await section.getByRole('combobox', { name: 'OpenAI model' }).waitFor();
    await section.getByRole('combobox', { name: 'Default provider' }).selectOption({ label: 'OpenAI' });
    await expect.poll(async () => ((await invoke('ai_status')) as { defaultProvider: string }).defaultProvider).toBe('openai');

    // Removing OpenAI's key leaves Anthropic as the provider, and the store follows the backend.
    await section.getByRole('button', { name: 'Remove key' }).nth(1).click();
    await page.getByRole('alertdialog', { name: 'Remove your OpenAI key?' }).getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => section.getByText('Not connected', { exact: true }).count()).toBe(1);
    expect(await section.getByRole('combobox', { name: 'Default provider' }).count()).toBe(0);
    expect((await settings()).aiProvider).toBe('anthropic');

    await section.getByRole('button', { name: 'Remove key' }).click();
    const confirm = page.getByRole('alertdialog', { name: 'Remove your Anthropic key?' });
    await confirm.getByText("It leaves your keyring. You'd need to paste it again to use the assistant.").waitFor();
    await confirm.getByRole('button', { name: 'Remove' }).click();
    await expect.poll(() => section.getByText('Not connected', { exact: true }).count()).toBe(2);
    expect((await settings()).aiEnabled).toBe('false');
    expect(await section.getByRole('combobox', { name: 'Default mode' }).count()).toBe(0);
  });
});
