import { formatSpend } from './answer';
import type { AiStatus, ProviderStatus, RecordContext, Thread } from './types';

// What the conversation pane derives from the status, the thread and the user's local choice.

export const providerLabels: Record<string, string> = { anthropic: 'Anthropic', openai: 'OpenAI' };

export function providerLabel(provider: string): string {
  return Object.hasOwn(providerLabels, provider) ? providerLabels[provider] : provider;
}

export function connectedProviders(status: AiStatus | null): ProviderStatus[] {
  return (status?.providers ?? []).filter((p) => p.connected);
}

/** On, with at least one key connected. */
export function paneReady(status: AiStatus | null): boolean {
  return !!status?.enabled && connectedProviders(status).length > 0;
}

export function defaultProvider(status: AiStatus | null): ProviderStatus | undefined {
  const connected = connectedProviders(status);
  return connected.find((p) => p.provider === status?.defaultProvider) ?? connected[0];
}

export interface Choice {
  mode: string | null;
  provider: string | null;
  model: string | null;
}

export interface Effective {
  mode: string;
  provider: string;
  model: string;
}

const set = (v: string | null | undefined): v is string => typeof v === 'string' && v !== '';

/** The thread wins, then the choice made before the first question, then the status. */
export function effectiveChoice(thread: Thread | null | undefined, chosen: Choice, status: AiStatus | null): Effective {
  const def = defaultProvider(status);
  const mode = [thread?.mode, chosen.mode, status?.mode].find(set) ?? 'assist';
  const provider = [thread?.provider, chosen.provider, def?.provider].find(set) ?? 'anthropic';
  const model = [thread?.model, chosen.model, def?.model].find(set) ?? '';
  return { mode, provider, model };
}

/** The warning over the conversation once this month's spending nears the cap; null below it. */
export function spendWarning(status: AiStatus | null): string | null {
  if (!status) return null;
  const cap = status.capMicros;
  const share = cap > 0 ? status.monthMicros / cap : 0;
  const warn = (typeof status.warnPercent === 'number' ? status.warnPercent : 80) / 100;
  if (cap <= 0 || share < warn) return null;
  const capText = formatSpend(cap);
  if (share >= 1) return `This month's assistant spending reached your ${capText} cap. Raise it in Settings ▸ AI assistant.`;
  return `You've used ${Math.round(share * 100)}% of this month's ${capText} cap.`;
}

export function emptyHeading(context: RecordContext | null): string {
  return context ? `Ask about ${context.name}, or anything in your CRM` : 'Ask about your contacts, deals, follow-ups and quotes';
}

export function composerPlaceholder(context: RecordContext | null, newConversation: boolean): string {
  return context && newConversation ? `Ask about ${context.name}` : 'Ask about your contacts, deals and follow-ups';
}

/** The five starting questions; the second follows a contact context. */
export function suggestions(context: RecordContext | null): string[] {
  const first = context?.entity === 'contact' ? context.name.split(' ')[0] : null;
  return [
    'Who should I follow up with today, and why?',
    first !== null ? `Prepare me for my call with ${first}: history, open deals and notes` : 'Which deals are stale, and what should I do about each?',
    'Summarize my pipeline and forecast for this month',
    'Log a call with Maria Chen: she asked for a quote. Remind me on Friday to send it',
    'Create a rule: when a deal enters Proposal, remind me in 3 days',
  ];
}
