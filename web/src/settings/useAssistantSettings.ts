import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { api } from '../api/client';
import { describeError, showError } from '../api/errors';
import type { AiUsage } from '../api/types';
import { setSetting } from '../actions/records';
import { refreshAiStatus, undoAssistantAction, useAssistant } from '../assistant/assistantStore';
import { connectedProviders } from '../assistant/conversation';
import { forgetModels, useModelLists } from '../assistant/ModeModel';
import type { AiAction } from '../assistant/types';
import { useLatest, useLatestState } from '../records/useLatest';
import { appStore, useApp } from '../store/appStore';
import { confirmAction } from '../ui/confirm';
import { assistantWords } from '../platform';
import { autoToolSet, capCents, parsePrices, priceCents, toggledAutoTools, withPrice } from './assistantsettings';

// What the "AI assistant" settings read and change; the views in Assistant*.tsx only draw it.

export interface ProviderInfo {
  id: 'anthropic' | 'openai';
  name: string;
  keysUrl: string;
  limitsUrl: string;
  keyPrefix: string;
}

export const providers: ProviderInfo[] = [
  {
    id: 'anthropic',
    name: 'Anthropic',
    keysUrl: 'https://console.anthropic.com/settings/keys',
    limitsUrl: 'https://console.anthropic.com/settings/limits',
    keyPrefix: 'sk-ant-',
  },
  {
    id: 'openai',
    name: 'OpenAI',
    keysUrl: 'https://platform.openai.com/api-keys',
    limitsUrl: 'https://platform.openai.com/settings/organization/limits',
    keyPrefix: 'sk-',
  },
];

const providerInfo = (id: string) => providers.find((p) => p.id === id) ?? providers[0];
const modelSetting = (id: string) => (id === 'openai' ? 'aiModelOpenai' : 'aiModelAnthropic');

/** Stores a setting the assistant's status reflects, then reads the status again. */
export async function saveAndRefresh(key: string, value: string): Promise<void> {
  await setSetting(key, value);
  await refreshAiStatus();
}

/** The section's status, spending figures and which provider the connect dialog is open for. */
export function useAssistantSection() {
  const status = useAssistant((s) => s.status);
  const cap = useApp((s) => s.settings.aiMonthlyCapCents);
  const prices = useApp((s) => s.settings.aiPrices);
  // undefined: closed; null: open at the provider choice; else open for that provider.
  const [connectFor, setConnectFor] = useState<string | null | undefined>(undefined);

  useEffect(() => void refreshAiStatus(), [cap, prices]);
  // Without figures the block shows none.
  const usage = useLatest(() => api.aiUsageGet().catch((): AiUsage | null => null), [cap, prices]);

  return { status, connected: connectedProviders(status), usage, connectFor, openConnect: setConnectFor, closeConnect: () => setConnectFor(undefined) };
}

/** The defaults every new conversation starts from, and the tools Auto mode runs without asking. */
export function useAssistantDefaults() {
  const provider = useApp((s) => s.settings.aiProvider) || 'anthropic';
  const mode = useApp((s) => s.settings.aiMode) || 'assist';
  const tools = useApp((s) => s.settings.aiAutoTools);
  const enabled = useApp((s) => s.settings.aiEnabled) === 'true';
  // Toggled against the stored list of the moment, so quick clicks build on each other.
  const setTool = (tool: string, on: boolean) => void setSetting('aiAutoTools', toggledAutoTools(appStore.getState().settings.aiAutoTools, tool, on));
  return { provider, mode, enabled, on: autoToolSet(tools), setTool };
}

/** Asks, then removes the provider's key and reads the settings and status it changed. */
export async function removeProviderKey(info: ProviderInfo): Promise<void> {
  const ok = await confirmAction({ title: `Remove your ${info.name} key?`, description: assistantWords.removeText, confirmLabel: 'Remove' });
  if (!ok) return;
  try {
    await api.aiProviderRemove(info.id);
    const settings = await api.settingsGet();
    appStore.setState({ settings });
    forgetModels();
    await refreshAiStatus();
  } catch (e) {
    showError(e, "Couldn't remove the key");
  }
}

/** A provider's model select, with its switch to a typed model id saved on leaving. */
export function useModelChoice(provider: string, current: string) {
  const lists = useModelLists([provider]);
  const [custom, setCustom] = useState(false);
  const [text, setText] = useState('');
  const save = (id: string) => void saveAndRefresh(modelSetting(provider), id);
  const list = lists[provider] ?? [];
  return {
    list,
    missing: current !== '' && !list.some((m) => m.id === current),
    custom,
    text,
    setText,
    save,
    startCustom: () => {
      setText(current);
      setCustom(true);
    },
    leaveCustom: () => {
      const id = text.trim();
      setCustom(false);
      if (id !== '' && id !== current) save(id);
    },
  };
}

/** The monthly cap as a dollar text, read as cents on leaving; the price table. */
export function useCostSettings() {
  const cap = useApp((s) => s.settings.aiMonthlyCapCents) ?? '1000';
  const pricesText = useApp((s) => s.settings.aiPrices);
  const capDollars = String((Number(cap) || 0) / 100);
  const [capText, setCapText] = useState(capDollars);
  useEffect(() => setCapText(capDollars), [capDollars]);

  const leaveCap = () => {
    const cents = capCents(capText);
    if (cents === null) {
      setCapText(capDollars);
      return;
    }
    setCapText(String(cents / 100));
    if (String(cents) !== cap) void saveAndRefresh('aiMonthlyCapCents', String(cents));
  };
  return { capText, setCapText, leaveCap, pricesText, table: parsePrices(pricesText) };
}

/** One price of the table as text; unreadable text goes back to the stored price on leaving. */
export function usePriceField(model: string, side: 0 | 1, cents: number, pricesText: string | undefined) {
  const shown = String(cents / 100);
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown]);
  const leave = () => {
    const v = priceCents(text);
    if (v === null) {
      setText(shown);
      return;
    }
    if (v !== cents) void setSetting('aiPrices', withPrice(parsePrices(pricesText), model, side, v));
  };
  return { text, setText, leave };
}

/** A text field saved on leaving it when its trimmed text differs from the stored value. */
export function useSavedText(setting: string, fallback: string) {
  const stored = useApp((s) => s.settings[setting]);
  const shown = stored ?? fallback;
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown]);
  const leave = (value: string) => {
    if (value !== (stored ?? '')) void setSetting(setting, value);
  };
  return { text, setText, leave };
}

/** The briefing's time, and running it now (only with the assistant on), which opens its conversation. */
export function useBriefing() {
  const enabled = useApp((s) => s.settings.aiEnabled) === 'true';
  const time = useSavedText('aiBriefingTime', '08:30');
  const [running, setRunning] = useState(false);
  const navigate = useNavigate();
  const run = async () => {
    setRunning(true);
    try {
      const thread = await api.aiBriefingRun();
      navigate(`/assistant/${thread.id}`);
    } catch (e) {
      showError(e, "Couldn't run the briefing");
    } finally {
      setRunning(false);
    }
  };
  return { enabled, time, running, run };
}

/** What the assistant proposed or changed (null until read; a failed read is an empty log), and its Undo. */
export function useActivityLog() {
  const { data, reload } = useLatestState(
    () =>
      api.aiActionsLog().then(
        (list) => list ?? [],
        (): AiAction[] => [],
      ),
    [],
  );
  const undo = (a: AiAction) => void undoAssistantAction(a).then(reload);
  return { actions: data, undo };
}

export type ConnectResult = { ok: true; model: string } | { ok: false; title: string; detail?: string };

/**
 * The connect dialog's three steps: provider, key, test. Opening resets it; the key lives only
 * here and goes once to the test and then to the save.
 */
export function useConnectFlow(chosen: string | null | undefined) {
  const open = chosen !== undefined;
  const [step, setStep] = useState(1);
  const [provider, setProvider] = useState('anthropic');
  const [key, setKey] = useState('');
  const [result, setResult] = useState<ConnectResult | null>(null);

  // The key never outlives the dialog.
  useEffect(() => {
    if (!open) {
      setKey('');
      return;
    }
    setStep(chosen ? 2 : 1);
    setProvider(chosen || 'anthropic');
    setKey('');
    setResult(null);
  }, [open, chosen]);

  const info = providerInfo(provider);
  const trimmed = key.trim();
  const test = async () => {
    setStep(3);
    setResult(null);
    try {
      const r = await api.aiProviderTest(info.id, trimmed);
      await api.aiProviderSave(info.id, trimmed);
      setResult({ ok: true, model: r.model });
      appStore.setState({ settings: { ...appStore.getState().settings, aiEnabled: 'true' } });
      forgetModels();
      await refreshAiStatus();
    } catch (e) {
      const d = describeError(e, "The test didn't go through");
      setResult({ ok: false, title: d.title, detail: d.detail });
    }
  };
  const paste = async () => {
    try {
      const text = (await navigator.clipboard.readText()).trim();
      if (text !== '') setKey(text);
    } catch {
      // No clipboard access: the user pastes into the field.
    }
  };
  return { open, step, setStep, provider, setProvider, key, setKey, result, info, trimmed, test, paste };
}
