import { useEffect, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { Loader2 } from 'lucide-react';
import { api } from '../api/client';
import { describeError, showError } from '../api/errors';
import type { AiUsage } from '../api/types';
import { setSetting } from '../actions/records';
import { openExternal } from '../backend/external';
import { actionStatusLabel, formatSpend, toolLabel } from '../assistant/answer';
import { refreshAiStatus, undoAssistantAction, useAssistant } from '../assistant/assistantStore';
import { connectedProviders, providerLabel } from '../assistant/conversation';
import { forgetModels, useModelLists } from '../assistant/ModeModel';
import type { AiAction, AiStatus, ProviderStatus } from '../assistant/types';
import { relativeTime } from '../format/dates';
import { assistantWords } from '../platform';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { confirmAction } from '../ui/confirm';
import { Dialog } from '../ui/dialog';
import { Row, Section, SwitchRow, Toggle, fieldClass } from './blocks';
import {
  autoToolSet,
  autoTools,
  capCents,
  compactCount,
  isBriefingTime,
  minKeyLength,
  parsePrices,
  priceCents,
  spendShare,
  toggledAutoTools,
  withPrice,
} from './assistantsettings';
import { useLatest } from '../records/useLatest';

// "AI assistant": provider keys, models, defaults, spending, privacy, drafting tone, the daily
// briefing and what the assistant changed. Keys reach the backend only from the connect dialog.

interface ProviderInfo {
  id: 'anthropic' | 'openai';
  name: string;
  keysUrl: string;
  limitsUrl: string;
  keyPrefix: string;
}

const providers: ProviderInfo[] = [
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

async function saveAndRefresh(key: string, value: string): Promise<void> {
  await setSetting(key, value);
  await refreshAiStatus();
}

export function AssistantSection() {
  const status = useAssistant((s) => s.status);
  const cap = useApp((s) => s.settings.aiMonthlyCapCents);
  const prices = useApp((s) => s.settings.aiPrices);
  const [connectFor, setConnectFor] = useState<string | null | undefined>(undefined);

  useEffect(() => void refreshAiStatus(), [cap, prices]);
  // Without figures the block shows none.
  const usage = useLatest(() => api.aiUsageGet().catch((): AiUsage | null => null), [cap, prices]);

  const connected = connectedProviders(status);
  return (
    <Section title="AI assistant" anchor="assistant" card={false}>
      <p className="mb-3 text-muted-foreground">{assistantWords.intro}</p>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        {providers.map((p) => (
          <ProviderRow key={p.id} info={p} status={status?.providers.find((s) => s.provider === p.id)} onConnect={() => setConnectFor(p.id)} />
        ))}
      </div>
      {connected.length > 0 && <Defaults status={status} connected={connected} />}
      <CostBlock usage={usage} />
      <PrivacyBlock />
      <WritingBlock />
      <BriefingBlock connected={connected.length > 0} />
      <ActivityLog />
      <ConnectDialog chosen={connectFor} onClose={() => setConnectFor(undefined)} />
    </Section>
  );
}

function SubTitle({ children }: { children: string }) {
  return <h4 className="mb-2 mt-6 font-medium">{children}</h4>;
}

function ProviderRow({ info, status, onConnect }: { info: ProviderInfo; status: ProviderStatus | undefined; onConnect: () => void }) {
  const on = !!status?.connected;
  const remove = async () => {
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
  };
  return (
    <Row label={<span className="font-medium">{info.name}</span>} hint={on ? assistantWords.keyRow(status?.hint ?? '') : 'Not connected'}>
      {on ? (
        <>
          <ModelSelect provider={info.id} current={status?.model ?? ''} />
          <Button variant="ghost" size="sm" onClick={() => void remove()}>
            Remove key
          </Button>
        </>
      ) : (
        <Button size="sm" variant="outline" onClick={onConnect}>
          Connect
        </Button>
      )}
    </Row>
  );
}

const customOption = '\u0000custom';

function ModelSelect({ provider, current }: { provider: string; current: string }) {
  const lists = useModelLists([provider]);
  const [custom, setCustom] = useState(false);
  const [text, setText] = useState('');
  const list = lists[provider] ?? [];
  const label = `${providerLabel(provider)} model`;
  const save = (id: string) => void saveAndRefresh(modelSetting(provider), id);

  if (custom) {
    const leave = () => {
      const id = text.trim();
      setCustom(false);
      if (id !== '' && id !== current) save(id);
    };
    return (
      <input
        aria-label="Custom model ID"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
        onBlur={leave}
        className={cn(fieldClass, 'w-52 font-mono text-xs')}
      />
    );
  }
  const missing = current !== '' && !list.some((m) => m.id === current);
  return (
    <select
      aria-label={label}
      value={current}
      onChange={(e) => {
        if (e.target.value === customOption) {
          setText(current);
          setCustom(true);
        } else save(e.target.value);
      }}
      className={cn(fieldClass, 'max-w-56')}
    >
      {missing && <option value={current}>{current}</option>}
      {list.map((m) => (
        <option key={m.id} value={m.id}>
          {m.badge ? `${m.id} · ${m.badge}` : m.id}
        </option>
      ))}
      <option value={customOption}>Custom model ID…</option>
    </select>
  );
}

function Defaults({ status, connected }: { status: AiStatus | null; connected: ProviderStatus[] }) {
  const provider = useApp((s) => s.settings.aiProvider) || 'anthropic';
  const mode = useApp((s) => s.settings.aiMode) || 'assist';
  const tools = useApp((s) => s.settings.aiAutoTools);
  const enabled = useApp((s) => s.settings.aiEnabled) === 'true';
  const on = autoToolSet(tools);
  return (
    <>
      <div className="mt-4 divide-y divide-border rounded-lg border border-border bg-card">
        <Row label="Assistant on" hint="Off means no requests to any provider.">
          <Toggle label="Assistant on" checked={enabled} onChange={(v) => void saveAndRefresh('aiEnabled', v ? 'true' : 'false')} />
        </Row>
        {connected.length >= 2 && (
          <Row label="Default provider" hint="New conversations use it; each can switch.">
            <select
              aria-label="Default provider"
              value={connected.some((p) => p.provider === provider) ? provider : (status?.defaultProvider ?? '')}
              onChange={(e) => void saveAndRefresh('aiProvider', e.target.value)}
              className={fieldClass}
            >
              {connected.map((p) => (
                <option key={p.provider} value={p.provider}>
                  {providerLabel(p.provider)}
                </option>
              ))}
            </select>
          </Row>
        )}
        <Row label="Default mode" hint="Ask is read only. Assist asks before every change. Auto runs the small changes below on their own.">
          <select aria-label="Default mode" value={mode} onChange={(e) => void saveAndRefresh('aiMode', e.target.value)} className={fieldClass}>
            <option value="ask">Ask</option>
            <option value="assist">Assist</option>
            <option value="auto">Auto</option>
          </select>
        </Row>
      </div>
      <SubTitle>In Auto mode, these may run without asking</SubTitle>
      <div className="grid grid-cols-2 gap-x-6 gap-y-2 rounded-lg border border-border bg-card px-4 py-3">
        {autoTools.map((t) => (
          <label key={t} className="flex items-center gap-2">
            <input
              type="checkbox"
              checked={on.has(t)}
              onChange={(e) => void setSetting('aiAutoTools', toggledAutoTools(appStore.getState().settings.aiAutoTools, t, e.target.checked))}
            />
            {toolLabel(t)}
          </label>
        ))}
      </div>
      <p className="mt-2 text-xs text-muted-foreground">
        Merges and changes to more than 20 records always need your approval. The assistant can't send messages or delete anything.
      </p>
    </>
  );
}

function CostBlock({ usage }: { usage: AiUsage | null }) {
  const cap = useApp((s) => s.settings.aiMonthlyCapCents) ?? '1000';
  const pricesText = useApp((s) => s.settings.aiPrices);
  const capDollars = String((Number(cap) || 0) / 100);
  const [capText, setCapText] = useState(capDollars);
  useEffect(() => setCapText(capDollars), [capDollars]);
  const table = parsePrices(pricesText);

  const leaveCap = () => {
    const cents = capCents(capText);
    if (cents === null) {
      setCapText(capDollars);
      return;
    }
    setCapText(String(cents / 100));
    if (String(cents) !== cap) void saveAndRefresh('aiMonthlyCapCents', String(cents));
  };
  const share = usage ? spendShare(usage.monthMicros, usage.capMicros) : 0;
  const warn = usage !== null && share * 100 >= usage.warnPercent;
  return (
    <>
      <SubTitle>Cost</SubTitle>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        {usage && (
          <div className="px-4 py-3">
            <div className="flex items-baseline gap-1">
              <span className="font-medium">{formatSpend(usage.monthMicros)}</span>
              <span className="text-muted-foreground">of {formatSpend(usage.capMicros)} this month</span>
              <span className="ml-auto text-muted-foreground">Today {formatSpend(usage.todayMicros)}</span>
            </div>
            <div
              role="progressbar"
              aria-label="Spending this month"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(share * 100)}
              className="mt-2 h-1.5 overflow-hidden rounded-full bg-secondary"
            >
              <div className={cn('h-full', warn ? 'bg-destructive' : 'bg-brand')} style={{ width: `${share * 100}%` }} />
            </div>
            <p className="mt-2 text-xs text-muted-foreground">
              {compactCount(usage.monthInputTokens)} tokens sent and {compactCount(usage.monthOutputTokens)} received this month. Estimated from the price table below; your
              provider's bill is the final word.
            </p>
          </div>
        )}
        <Row label="Monthly cap" hint="New questions pause when spending reaches it. You're warned at 80%.">
          <span>$</span>
          <input
            type="number"
            aria-label="Monthly cap in dollars"
            min={0}
            step={1}
            value={capText}
            onChange={(e) => setCapText(e.target.value)}
            onBlur={leaveCap}
            className={cn(fieldClass, 'w-24')}
          />
        </Row>
      </div>
      <details className="mt-2">
        <summary className="cursor-pointer select-none text-sm">Price table</summary>
        <table className="mt-2 w-full text-sm">
          <thead>
            <tr className="text-left text-muted-foreground">
              <th className="font-normal">Model</th>
              <th className="font-normal">$ per million in</th>
              <th className="font-normal">$ per million out</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(table).map(([model, pair]) => (
              <tr key={model}>
                <td className="pr-2 font-mono text-xs">{model}</td>
                {([0, 1] as const).map((side) => (
                  <td key={side} className="py-1 pr-2">
                    <PriceField model={model} side={side} cents={pair[side]} pricesText={pricesText} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <p className="mt-1 text-xs text-muted-foreground">Check these against your provider's pricing page; they change.</p>
      </details>
    </>
  );
}

function PriceField({ model, side, cents, pricesText }: { model: string; side: 0 | 1; cents: number; pricesText: string | undefined }) {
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
  return (
    <input
      type="number"
      aria-label={`${model} price per million ${side === 0 ? 'input' : 'output'} tokens`}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={leave}
      className={cn(fieldClass, 'w-24')}
    />
  );
}

/** A text field saved on leaving it when its trimmed text differs from the stored value. */
function useSavedText(setting: string, fallback: string) {
  const stored = useApp((s) => s.settings[setting]);
  const shown = stored ?? fallback;
  const [text, setText] = useState(shown);
  useEffect(() => setText(shown), [shown]);
  const leave = (value: string) => {
    if (value !== (stored ?? '')) void setSetting(setting, value);
  };
  return { text, setText, leave };
}

function PrivacyBlock() {
  const tag = useSavedText('aiExcludeTag', 'private');
  return (
    <>
      <SubTitle>Privacy</SubTitle>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        <SwitchRow
          label="Hide personal details"
          hint="Emails, phone numbers and street addresses are replaced with placeholders before sending, and restored in answers here."
          setting="aiHidePersonal"
        />
        <SwitchRow label="Never send notes" hint={assistantWords.notesHint} setting="aiExcludeNotes" />
        <SwitchRow label="Never send attached files" setting="aiExcludeAttachments" />
        <Row label="Skip contacts tagged" hint="Contacts with this tag are invisible to the assistant. Records can also be marked Never share with AI.">
          <input
            aria-label="Exclusion tag"
            value={tag.text}
            onChange={(e) => tag.setText(e.target.value)}
            onBlur={() => tag.leave(tag.text.trim())}
            className={cn(fieldClass, 'w-36')}
          />
        </Row>
      </div>
    </>
  );
}

function WritingBlock() {
  const tone = useSavedText('aiToneNotes', '');
  return (
    <>
      <SubTitle>Writing</SubTitle>
      <label className="block rounded-lg border border-border bg-card px-4 py-3">
        <span className="mb-1 block">Tone notes for anything the assistant drafts</span>
        <textarea
          rows={3}
          placeholder="Friendly and brief. Sign off with my first name."
          value={tone.text}
          onChange={(e) => tone.setText(e.target.value)}
          onBlur={() => tone.leave(tone.text)}
          className="w-full rounded-md border border-border bg-background px-2 py-1 outline-none focus-visible:ring-2 focus-visible:ring-ring"
        />
      </label>
    </>
  );
}

function BriefingBlock({ connected }: { connected: boolean }) {
  const enabled = useApp((s) => s.settings.aiEnabled) === 'true';
  const time = useSavedText('aiBriefingTime', '08:30');
  const [running, setRunning] = useState(false);
  const navigate = useNavigate();
  const run = async () => {
    setRunning(true);
    try {
      const thread = (await api.aiBriefingRun()) as { id: number };
      navigate(`/assistant/${thread.id}`);
    } catch (e) {
      showError(e, "Couldn't run the briefing");
    } finally {
      setRunning(false);
    }
  };
  return (
    <>
      <SubTitle>Daily briefing</SubTitle>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        <SwitchRow label="Prepare a briefing each morning" hint="Overdue follow-ups and stale deals, as a notification. Needs the app running." setting="aiBriefingEnabled" />
        <Row label="Time">
          <input
            type="time"
            aria-label="Briefing time"
            value={time.text}
            onChange={(e) => time.setText(e.target.value)}
            onBlur={() => isBriefingTime(time.text) && time.leave(time.text)}
            className={fieldClass}
          />
        </Row>
        <div className="px-4 py-3">
          <Button variant="outline" size="sm" disabled={!connected || !enabled || running} onClick={() => void run()}>
            Run the briefing now
          </Button>
        </div>
      </div>
    </>
  );
}

function ActivityLog() {
  const [actions, setActions] = useState<AiAction[] | null>(null);
  const load = () =>
    (api.aiActionsLog() as Promise<AiAction[] | null>).then(
      (list) => setActions(list ?? []),
      () => setActions([]),
    );
  useEffect(() => {
    void load();
  }, []);
  if (actions === null) return null;
  if (actions.length === 0) return <p className="mt-6 text-xs text-muted-foreground">Changes the assistant proposes or makes show here.</p>;
  return (
    <details className="mt-6">
      <summary className="cursor-pointer select-none font-medium">Assistant activity ({actions.length})</summary>
      <ul className="mt-2 divide-y divide-border rounded-lg border border-border bg-card">
        {actions.slice(0, 100).map((a) => {
          const when = a.executedAt ?? a.decidedAt ?? a.createdAt;
          return (
            <li key={a.id} className="flex items-center gap-3 px-4 py-2">
              <div className="min-w-0 flex-1">
                <div className="truncate">{a.result?.summary || toolLabel(a.tool)}</div>
                <div className="text-xs text-muted-foreground">
                  {actionStatusLabel(a.status)} · {when ? relativeTime(when) : ''} ·{' '}
                  <Link to={`/assistant/${a.threadId}`} className="underline">
                    {a.threadTitle || 'conversation'}
                  </Link>
                </div>
              </div>
              {a.status === 'executed' && a.result?.undo != null && (
                <Button variant="ghost" size="sm" onClick={() => void undoAssistantAction(a).then(load)}>
                  Undo
                </Button>
              )}
            </li>
          );
        })}
      </ul>
    </details>
  );
}

function ConnectDialog({ chosen, onClose }: { chosen: string | null | undefined; onClose: () => void }) {
  const open = chosen !== undefined;
  const [step, setStep] = useState(1);
  const [provider, setProvider] = useState('anthropic');
  const [key, setKey] = useState('');
  const [result, setResult] = useState<{ ok: true; model: string } | { ok: false; title: string; detail?: string } | null>(null);

  // Opening resets it; the key never outlives the dialog.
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
      const r = (await api.aiProviderTest(info.id, trimmed)) as { model: string };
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

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="Connect the assistant" description={`Step ${step} of 3`}>
      {step === 1 && (
        <div className="flex flex-col gap-3">
          <div role="radiogroup" aria-label="Provider" className="flex gap-4">
            {providers.map((p) => (
              <label key={p.id} className="flex items-center gap-2">
                <input type="radio" name="ai-provider" checked={provider === p.id} onChange={() => setProvider(p.id)} />
                {p.name}
              </label>
            ))}
          </div>
          <p>
            This needs an API account with billing at {info.name}. It is separate from a ChatGPT or Claude chat subscription, and you pay {info.name} for what you use, usually a
            few cents a question.
          </p>
          <div className="flex justify-end">
            <Button onClick={() => setStep(2)}>Continue</Button>
          </div>
        </div>
      )}
      {step === 2 && (
        <div className="flex flex-col gap-3">
          <p>Make a key on {info.name}'s API keys page, copy it, and paste it here.</p>
          <div>
            <Button variant="outline" size="sm" onClick={() => void openExternal(info.keysUrl)}>
              Open {info.name} API keys
            </Button>
          </div>
          <div className="flex flex-col gap-1">
            <label htmlFor="ai-key">Paste your key here</label>
            <div className="flex gap-2">
              <input
                id="ai-key"
                type="password"
                autoComplete="off"
                spellCheck={false}
                placeholder={`${info.keyPrefix}…`}
                value={key}
                onChange={(e) => setKey(e.target.value)}
                className={cn(fieldClass, 'flex-1 font-mono')}
              />
              <Button variant="outline" size="sm" onClick={() => void paste()}>
                Paste
              </Button>
            </div>
          </div>
          <p className="text-xs text-muted-foreground">
            {assistantWords.keyKept(info.name)} Also set a monthly spending limit on {info.name}'s{' '}
            <button type="button" className="underline" onClick={() => void openExternal(info.limitsUrl)}>
              limits page
            </button>
            .
          </p>
          <div className="flex justify-end gap-2">
            {!chosen && (
              <Button variant="ghost" onClick={() => setStep(1)}>
                Back
              </Button>
            )}
            <Button disabled={trimmed.length < minKeyLength} onClick={() => void test()}>
              Test and connect
            </Button>
          </div>
        </div>
      )}
      {step === 3 && (
        <div className="flex flex-col gap-3">
          {result === null && (
            <p className="flex items-center gap-2">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              Sending a short test to {info.name}…
            </p>
          )}
          {result?.ok && (
            <>
              <p>Connected. {result.model} answered. The assistant is on.</p>
              <div className="flex justify-end">
                <Button onClick={onClose}>Done</Button>
              </div>
            </>
          )}
          {result && !result.ok && (
            <>
              <div role="alert">
                <p className="text-destructive">{result.title}</p>
                {result.detail && <p className="text-muted-foreground">{result.detail}</p>}
              </div>
              <div className="flex justify-end">
                <Button variant="outline" onClick={() => setStep(2)}>
                  Back to the key
                </Button>
              </div>
            </>
          )}
        </div>
      )}
    </Dialog>
  );
}
