import { useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { useNavigate } from 'react-router';
import type { Id } from '../api/types';
import { setSetting } from '../actions/records';
import { computerName, shortcutLabel } from '../platform';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { ActionCard, ApproveAll } from './ActionCard';
import { AnswerText } from './AnswerText';
import { groupConversation, type MessageGroup } from './answer';
import { assistantStore, clearLive, loadThread, refreshAiStatus, sendQuestion, stopAnswer, updateThread, useAssistant } from './assistantStore';
import { composerPlaceholder, effectiveChoice, emptyHeading, paneReady, providerLabel, spendWarning, suggestions, type Choice } from './conversation';
import { ModelPicker, ModeSwitch } from './ModeModel';
import { ToolChip } from './ToolChip';
import type { AiAction, RecordContext } from './types';

// One conversation with the assistant: full size on the Assistant page, compact in the side panel.

export interface AssistantConversationProps {
  threadId: Id | null;
  context: RecordContext | null;
  onThread?: (id: Id) => void;
  compact?: boolean;
  autoFocus?: boolean;
}

const settingsRoute = '/settings#assistant';

function Group({ group }: { group: MessageGroup }) {
  return (
    <div className="space-y-2">
      {group.question !== null && <Bubble text={group.question} />}
      {group.parts.map((p) =>
        p.kind === 'text' ? (
          <AnswerText key={p.key} text={p.text} />
        ) : p.kind === 'tools' ? (
          <div key={p.key} className="flex flex-wrap gap-1.5">
            {p.chips.map((c) => (
              <ToolChip key={c.key} name={c.name} args={c.args} status={c.status} note={c.note} result={c.result} isError={c.isError} />
            ))}
          </div>
        ) : (
          <Cards key={p.key} actions={p.actions} />
        ),
      )}
    </div>
  );
}

function Cards({ actions }: { actions: AiAction[] }) {
  return (
    <div className="space-y-2">
      {actions.map((a) => (
        <ActionCard key={a.id} action={a} />
      ))}
      <ApproveAll actions={actions} />
    </div>
  );
}

function Bubble({ text }: { text: string }) {
  return (
    <div className="flex justify-end">
      <div className="max-w-[85%] rounded-2xl bg-accent px-3 py-1.5 text-sm whitespace-pre-wrap break-words">{text}</div>
    </div>
  );
}

const fixByCode: Record<string, string> = {
  ai_key_rejected: 'Open settings',
  ai_not_set_up: 'Open settings',
  ai_no_credit: 'Open settings',
  ai_cap_reached: 'Change the cap',
};

export function AssistantConversation({ threadId, context, onThread, compact = false, autoFocus = false }: AssistantConversationProps) {
  const navigate = useNavigate();
  const status = useAssistant((s) => s.status);
  const detail = useAssistant((s) => (threadId !== null ? s.details.get(threadId) : undefined));
  const live = useAssistant((s) => (threadId !== null ? s.live.get(threadId) : undefined));
  const pending = useAssistant((s) => s.pending);
  const [text, setText] = useState('');
  const [chosen, setChosen] = useState<Choice>({ mode: null, provider: null, model: null });
  const [sending, setSending] = useState(false);
  const stick = useRef(true);
  const scroller = useRef<HTMLDivElement>(null);
  const composer = useRef<HTMLTextAreaElement>(null);

  const thread = detail?.thread ?? null;
  const ready = paneReady(status);
  const firstUsePending = status !== null && !status.firstUseAccepted;
  const eff = effectiveChoice(thread, chosen, status);
  const busy = !!live && !live.error;
  const groups = useMemo(() => (detail ? groupConversation(detail.messages, detail.actions) : []), [detail]);
  const loose = useMemo(() => {
    if (!detail) return [];
    const loaded = new Set(detail.messages.map((m) => m.id));
    return detail.actions.filter((a) => a.messageId === null || a.messageId === undefined || !loaded.has(a.messageId));
  }, [detail]);

  useEffect(() => {
    if (threadId !== null && !assistantStore.getState().details.has(threadId)) void loadThread(threadId);
  }, [threadId]);

  useEffect(() => {
    if (autoFocus) composer.current?.focus();
  }, [autoFocus, threadId, ready]);

  const send = async (raw: string) => {
    if (raw.trim() === '' || busy || sending) return;
    stick.current = true;
    setText('');
    setSending(true);
    const id = await sendQuestion(raw, {
      threadId,
      context: threadId === null ? context : null,
      provider: eff.provider,
      model: eff.model,
      mode: eff.mode,
    });
    setSending(false);
    if (id === undefined) {
      setText(raw);
      return;
    }
    if (id !== threadId) onThread?.(id);
  };
  const sendRef = useRef(send);
  sendRef.current = send;

  // A question handed over by the palette waits for a ready pane and an accepted notice.
  useEffect(() => {
    if (pending === null || !ready || !status?.firstUseAccepted) return;
    assistantStore.setState({ pending: null });
    void sendRef.current(pending);
  }, [pending, ready, status?.firstUseAccepted]);

  // Follow the answer while the user stays near the bottom.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [live?.text, live?.tools.length, groups.length, loose.length]);

  if (status !== null && !ready) {
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 p-6 text-center">
        <p className="max-w-sm text-sm text-muted-foreground">The assistant runs on your own OpenAI or Anthropic key, straight from this {computerName}</p>
        <Button variant="primary" onClick={() => navigate(settingsRoute)}>
          Connect a key
        </Button>
      </div>
    );
  }

  const label = providerLabel(eff.provider);
  const warning = spendWarning(status);
  const empty = groups.length === 0 && !live;
  const lastQuestion = groups.length > 0 ? groups[groups.length - 1].question : null;
  const locked = firstUsePending;

  // On a thread the change shows at once and goes back when the update fails.
  const patchThread = async (patch: { mode: string } | { provider: string; model: string }) => {
    if (!thread) return;
    const put = (t: typeof thread) => {
      const d = assistantStore.getState().details.get(t.id);
      if (!d) return;
      const details = new Map(assistantStore.getState().details);
      details.set(t.id, { ...d, thread: t });
      assistantStore.setState({ details });
    };
    put({ ...thread, ...patch });
    if (!(await updateThread(thread.id, patch))) put(thread);
  };
  const changeMode = (mode: string) => {
    if (thread) void patchThread({ mode });
    else setChosen((c) => ({ ...c, mode }));
  };
  const changeModel = (provider: string, model: string) => {
    if (thread) void patchThread({ provider, model });
    else setChosen((c) => ({ ...c, provider, model }));
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      if (!locked) void send(text);
    }
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className={cn('flex shrink-0 items-center gap-2 border-b border-border', compact ? 'px-3 py-1.5' : 'px-6 py-2')}>
        <ModeSwitch value={eff.mode} onChange={changeMode} />
        <ModelPicker provider={eff.provider} model={eff.model} onChange={changeModel} />
      </div>
      <div
        ref={scroller}
        className={cn('min-h-0 flex-1 overflow-y-auto', compact ? 'space-y-3 p-3' : 'space-y-4 px-6 py-4')}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
        }}
      >
        {firstUsePending && (
          <section aria-label="First use" className="rounded-lg border border-border bg-muted/40 p-3 text-sm">
            <h2 className="font-medium">What gets sent to {label}</h2>
            <p className="mt-1 text-muted-foreground">
              Only what the assistant looks up to answer each question, never the whole database. It goes from this {computerName} straight to {label} under your own account.
              Records you mark Never share with AI, and contacts tagged private, are skipped.
            </p>
            <Button
              className="mt-2"
              size="sm"
              variant="primary"
              onClick={async () => {
                await setSetting('aiFirstUseAccepted', 'true');
                await refreshAiStatus();
              }}
            >
              Got it
            </Button>
          </section>
        )}
        {warning !== null && (
          <p role="status" className="rounded-md bg-amber-500/10 px-3 py-2 text-sm text-amber-700 dark:text-amber-300">
            {warning}
          </p>
        )}
        {empty && (
          <div className={cn('space-y-3', compact ? 'pt-2' : 'pt-8')}>
            <h2 className={cn('font-medium', compact ? 'text-sm' : 'text-base')}>{emptyHeading(context)}</h2>
            {!compact && (
              <p className="text-sm text-muted-foreground">
                On a contact, company or deal, <KeyCap>{shortcutLabel('J')}</KeyCap> asks about that record
              </p>
            )}
            <div className="flex flex-col items-start gap-1.5">
              {suggestions(context).map((s) => (
                <Button key={s} size="sm" variant="outline" className="h-auto py-1 text-left whitespace-normal" disabled={locked} onClick={() => void send(s)}>
                  {s}
                </Button>
              ))}
            </div>
          </div>
        )}
        {groups.map((g) => (
          <Group key={g.key} group={g} />
        ))}
        {live && threadId !== null && (
          <div aria-live="polite" aria-label="Answer in progress" className="space-y-2">
            {live.question !== '' && live.question !== lastQuestion && <Bubble text={live.question} />}
            {live.tools.length > 0 && (
              <div className="flex flex-wrap gap-1.5">
                {live.tools.map((t, i) => (
                  <ToolChip key={t.callId ?? `${t.name}:${i}`} name={t.name} args={t.args} status={t.status} note={t.note} />
                ))}
              </div>
            )}
            {live.text !== '' && <AnswerText text={live.text} />}
            {live.text === '' && live.tools.length === 0 && !live.error && <p className="text-sm text-muted-foreground">Thinking…</p>}
            {live.error && (
              <div role="alert" className="rounded-lg border border-destructive/40 bg-destructive/5 p-3 text-sm">
                <p>{live.error.message}</p>
                <div className="mt-2 flex gap-1.5">
                  {Object.hasOwn(fixByCode, live.error.code) ? (
                    <Button size="sm" variant="outline" onClick={() => navigate(settingsRoute)}>
                      {fixByCode[live.error.code]}
                    </Button>
                  ) : live.error.code === 'ai_model_unavailable' ? (
                    <Button size="sm" variant="outline" onClick={() => clearLive(threadId)}>
                      Pick a model
                    </Button>
                  ) : (
                    <Button
                      size="sm"
                      variant="outline"
                      onClick={() => {
                        const q = live.question;
                        clearLive(threadId);
                        void send(q);
                      }}
                    >
                      Try again
                    </Button>
                  )}
                  <Button size="sm" variant="ghost" onClick={() => clearLive(threadId)}>
                    Dismiss
                  </Button>
                </div>
              </div>
            )}
          </div>
        )}
        {loose.length > 0 && <Cards actions={loose} />}
      </div>
      <form
        className={cn('shrink-0 border-t border-border', compact ? 'p-2' : 'px-6 py-3')}
        onSubmit={(e) => {
          e.preventDefault();
          if (!locked) void send(text);
        }}
      >
        <div className="flex items-end gap-2">
          <textarea
            ref={composer}
            rows={1}
            aria-label="Ask the assistant"
            placeholder={composerPlaceholder(context, threadId === null)}
            value={text}
            disabled={locked}
            onChange={(e) => {
              setText(e.target.value);
              const el = e.currentTarget;
              el.style.height = 'auto';
              el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
            }}
            onKeyDown={onKeyDown}
            className="max-h-40 min-h-8 flex-1 resize-none rounded-md border border-border bg-background px-2.5 py-1.5 text-sm outline-none focus:ring-2 focus:ring-ring"
          />
          {busy && threadId !== null ? (
            <Button type="button" variant="outline" onClick={() => void stopAnswer(threadId)}>
              Stop
            </Button>
          ) : (
            <Button type="submit" variant="primary" title="Send (Return)" disabled={text.trim() === '' || locked}>
              Send
            </Button>
          )}
        </div>
        {!compact && (
          <p className="mt-1.5 text-xs text-muted-foreground">
            <KeyCap>↩</KeyCap> sends, <KeyCap>⇧↩</KeyCap> starts a new line
          </p>
        )}
      </form>
    </div>
  );
}
