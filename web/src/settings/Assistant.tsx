import { Link } from 'react-router';
import { actionStatusLabel, toolLabel } from '../assistant/answer';
import { providerLabel } from '../assistant/conversation';
import type { AiStatus, ProviderStatus } from '../assistant/types';
import { relativeTime } from '../format/dates';
import { assistantWords } from '../platform';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Row, Section, SubTitle, SwitchRow, Toggle, fieldClass } from './blocks';
import { autoTools, isBriefingTime } from './assistantsettings';
import { AssistantConnectDialog } from './AssistantConnect';
import { CostBlock } from './AssistantCost';
import {
  providers,
  removeProviderKey,
  saveAndRefresh,
  useActivityLog,
  useAssistantDefaults,
  useAssistantSection,
  useBriefing,
  useModelChoice,
  useSavedText,
  type ProviderInfo,
} from './useAssistantSettings';

// "AI assistant": provider keys, models, defaults, spending, privacy, drafting tone, the daily
// briefing and what the assistant changed. Keys reach the backend only from the connect dialog.
// What these read and change is in useAssistantSettings.ts.

export function AssistantSection() {
  const { status, connected, usage, connectFor, openConnect, closeConnect } = useAssistantSection();
  return (
    <Section title="AI assistant" anchor="assistant" card={false}>
      <p className="mb-3 text-muted-foreground">{assistantWords.intro}</p>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        {providers.map((p) => (
          <ProviderRow key={p.id} info={p} status={status?.providers.find((s) => s.provider === p.id)} onConnect={() => openConnect(p.id)} />
        ))}
      </div>
      {connected.length > 0 && <Defaults status={status} connected={connected} />}
      <CostBlock usage={usage} />
      <PrivacyBlock />
      <WritingBlock />
      <BriefingBlock connected={connected.length > 0} />
      <ActivityLog />
      <AssistantConnectDialog chosen={connectFor} onClose={closeConnect} />
    </Section>
  );
}

function ProviderRow({ info, status, onConnect }: { info: ProviderInfo; status: ProviderStatus | undefined; onConnect: () => void }) {
  const on = !!status?.connected;
  return (
    <Row label={<span className="font-medium">{info.name}</span>} hint={on ? assistantWords.keyRow(status?.hint ?? '') : 'Not connected'}>
      {on ? (
        <>
          <ModelSelect provider={info.id} current={status?.model ?? ''} />
          <Button variant="ghost" size="sm" onClick={() => void removeProviderKey(info)}>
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
  const { list, missing, custom, text, setText, save, startCustom, leaveCustom } = useModelChoice(provider, current);
  if (custom) {
    return (
      <input
        aria-label="Custom model ID"
        autoFocus
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()}
        onBlur={leaveCustom}
        className={cn(fieldClass, 'w-52 font-mono text-xs')}
      />
    );
  }
  return (
    <select
      aria-label={`${providerLabel(provider)} model`}
      value={current}
      onChange={(e) => (e.target.value === customOption ? startCustom() : save(e.target.value))}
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
  const { provider, mode, enabled, on, setTool } = useAssistantDefaults();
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
            <input type="checkbox" checked={on.has(t)} onChange={(e) => setTool(t, e.target.checked)} />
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
  const { enabled, time, running, run } = useBriefing();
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
  const { actions, undo } = useActivityLog();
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
                <Button variant="ghost" size="sm" onClick={() => undo(a)}>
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
