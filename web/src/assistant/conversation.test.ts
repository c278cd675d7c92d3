import { describe, expect, it } from 'vitest';
import { effectiveChoice, paneReady, spendWarning, suggestions } from './conversation';
import type { AiStatus, Thread } from './types';

const status = (over: Partial<AiStatus> = {}): AiStatus => ({
  enabled: true,
  defaultProvider: 'openai',
  providers: [
    { provider: 'anthropic', connected: true, hint: 'sk-…1234', model: 'claude-a' },
    { provider: 'openai', connected: true, hint: 'sk-…5678', model: 'gpt-b' },
  ],
  mode: 'auto',
  firstUseAccepted: true,
  monthMicros: 0,
  capMicros: 30_000,
  warnPercent: 80,
  running: [],
  ...over,
});

const thread = { id: 1, title: null, provider: 'anthropic', model: 'claude-t', mode: 'ask' } as Thread;
const none = { mode: null, provider: null, model: null };
const chosen = { mode: 'assist', provider: 'anthropic', model: 'claude-c' };

describe('mode, provider and model', () => {
  it.each([
    ['the thread wins', thread, chosen, status(), { mode: 'ask', provider: 'anthropic', model: 'claude-t' }],
    ['then the local choice', null, chosen, status(), { mode: 'assist', provider: 'anthropic', model: 'claude-c' }],
    ['then the status and its default provider', null, none, status(), { mode: 'auto', provider: 'openai', model: 'gpt-b' }],
    [
      'a default provider without a key falls to the first connected one',
      null,
      none,
      status({
        providers: [
          { provider: 'anthropic', connected: true, hint: null, model: 'claude-a' },
          { provider: 'openai', connected: false, hint: null, model: 'gpt-b' },
        ],
      }),
      { mode: 'auto', provider: 'anthropic', model: 'claude-a' },
    ],
    ['nothing known', null, none, null, { mode: 'assist', provider: 'anthropic', model: '' }],
    ['empty texts count as unset', { ...thread, mode: '', provider: '', model: '' }, none, status({ mode: '' }), { mode: 'assist', provider: 'openai', model: 'gpt-b' }],
  ])('%s', (_, t, c, s, want) => {
    expect(effectiveChoice(t, c, s)).toEqual(want);
  });

  it('the pane is ready only when on with a connected key', () => {
    expect(paneReady(status())).toBe(true);
    expect(paneReady(status({ enabled: false }))).toBe(false);
    expect(paneReady(status({ providers: status().providers.map((p) => ({ ...p, connected: false })) }))).toBe(false);
    expect(paneReady(null)).toBe(false);
  });
});

describe('spending warning', () => {
  it.each([
    [23_999, 30_000, 80, null],
    [24_000, 30_000, 80, "You've used 80% of this month's $0.03 cap."],
    [29_999, 30_000, 80, "You've used 100% of this month's $0.03 cap."],
    [30_000, 30_000, 80, "This month's assistant spending reached your $0.03 cap. Raise it in Settings ▸ AI assistant."],
    [45_000, 30_000, 80, "This month's assistant spending reached your $0.03 cap. Raise it in Settings ▸ AI assistant."],
    [15_000, 30_000, 50, "You've used 50% of this month's $0.03 cap."],
    [99_000, 0, 80, null],
  ])('%i of %i at %i %%', (month, cap, warn, want) => {
    expect(spendWarning(status({ monthMicros: month, capMicros: cap, warnPercent: warn }))).toBe(want);
  });
});

describe('suggestions', () => {
  it('ask about a contact by first name, otherwise about stale deals', () => {
    expect(suggestions({ entity: 'contact', id: 1, name: 'Ada Lovelace' })[1]).toBe('Prepare me for my call with Ada: history, open deals and notes');
    expect(suggestions({ entity: 'deal', id: 1, name: 'Big deal' })[1]).toBe('Which deals are stale, and what should I do about each?');
    expect(suggestions(null)).toHaveLength(5);
  });
});
