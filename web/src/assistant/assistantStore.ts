import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { hasBackend, onEvent } from '../backend/transport';
import { reloadRecords } from '../store/reloads';
import type { AiAction, AiEvent, AiStatus, LiveEntry, RecordContext, Thread, ThreadDetail, ThreadPatch, ThreadRow, ToolChipState, TouchedRef } from './types';

// The assistant's client state, apart from the app store: status, conversations, and the answers
// streaming right now. The operations below are the screens' only way to the ai_ commands.

export interface AssistantState {
  status: AiStatus | null;
  threads: ThreadRow[];
  query: string;
  details: Map<Id, ThreadDetail>;
  live: Map<Id, LiveEntry>;
  panelOpen: boolean;
  panelThreadId: Id | null;
  panelContext: RecordContext | null;
  viewThreadId: Id | null;
  pending: string | null;
}

export function initialAssistant(): AssistantState {
  return {
    status: null,
    threads: [],
    query: '',
    details: new Map(),
    live: new Map(),
    panelOpen: false,
    panelThreadId: null,
    panelContext: null,
    viewThreadId: null,
    pending: null,
  };
}

export const assistantStore = createStore<AssistantState>(() => initialAssistant());

export function useAssistant<T>(selector: (s: AssistantState) => T): T {
  return useStore(assistantStore, selector);
}

// Kept out of the store on purpose: streamed text waits here for the next frame, so a burst of
// deltas costs one store change.
const deleted = new Set<Id>();
const waiting = new Map<Id, string>();
let frameId = 0;
let subscribed = false;
let threadListSeq = 0;
// A very fast answer can end before ai_chat_send has answered; its ai:done is remembered here
// while a send is under way, so the send does not leave the thread busy for good.
let sendsInFlight = 0;
const doneEarly = new Set<Id>();

const get = () => assistantStore.getState();

function setDetail(id: Id, detail: ThreadDetail): void {
  const details = new Map(get().details);
  details.set(id, detail);
  assistantStore.setState({ details });
}

function setLive(id: Id, entry: LiveEntry | undefined): void {
  const live = new Map(get().live);
  if (entry) live.set(id, entry);
  else if (!live.delete(id)) return;
  assistantStore.setState({ live });
}

/** Appends every waiting text to its live entry, in one store change; text without an entry is dropped. */
function flush(): void {
  frameId = 0;
  if (waiting.size === 0) return;
  const live = get().live;
  let next: Map<Id, LiveEntry> | null = null;
  for (const [id, text] of waiting) {
    const entry = (next ?? live).get(id);
    if (!entry) continue;
    next ??= new Map(live);
    next.set(id, { ...entry, text: entry.text + text });
  }
  waiting.clear();
  if (next) assistantStore.setState({ live: next });
}

function touchedOf(action: AiAction | null | undefined): TouchedRef[] {
  const t = action?.result?.touched;
  return Array.isArray(t) ? t : [];
}

/** Puts an answered action in its thread's details (replacing the one of the same id); nothing when the thread is not loaded. */
function storeAction(action: AiAction): void {
  const detail = get().details.get(action.threadId);
  if (!detail) return;
  const at = detail.actions.findIndex((a) => a.id === action.id);
  const actions = at < 0 ? [...detail.actions, action] : detail.actions.map((a, i) => (i === at ? action : a));
  setDetail(action.threadId, { ...detail, actions });
}

export async function refreshAiStatus(): Promise<void> {
  try {
    assistantStore.setState({ status: (await api.aiStatus()) as AiStatus });
  } catch {
    // The status is read again on the next occasion.
  }
}

export async function loadThreads(query: string = get().query): Promise<void> {
  assistantStore.setState({ query });
  const seq = ++threadListSeq;
  try {
    const rows = ((await api.aiThreadList(query === '' ? undefined : query)) ?? []) as ThreadRow[];
    // An answer to an older search never replaces a newer one.
    if (seq === threadListSeq) assistantStore.setState({ threads: rows.filter((t) => !deleted.has(t.id)) });
  } catch (e) {
    showError(e, "Couldn't load conversations");
  }
}

export async function loadThread(id: Id): Promise<ThreadDetail | undefined> {
  if (deleted.has(id)) return undefined;
  try {
    const detail = (await api.aiThreadGet(id)) as ThreadDetail;
    if (deleted.has(id)) return undefined;
    setDetail(id, detail);
    return detail;
  } catch (e) {
    showError(e, "Couldn't open that conversation");
    return undefined;
  }
}

export interface SendOptions {
  threadId?: Id | null;
  context?: { entity: string; id: Id } | null;
  provider?: string | null;
  model?: string | null;
  mode?: string | null;
}

export async function sendQuestion(text: string, opts: SendOptions = {}): Promise<Id | undefined> {
  const question = text.trim();
  if (question === '') return undefined;
  const threadId = opts.threadId ?? null;
  sendsInFlight++;
  let thread: Thread;
  try {
    thread = (await api.aiChatSend({
      threadId,
      text: question,
      context: opts.context ? { entity: opts.context.entity, id: opts.context.id } : null,
      newThread: threadId !== null ? null : { provider: opts.provider ?? null, model: opts.model ?? null, mode: opts.mode ?? null },
    })) as Thread;
  } catch (e) {
    showError(e, "Couldn't ask the assistant");
    return undefined;
  } finally {
    if (--sendsInFlight === 0) queueMicrotask(() => sendsInFlight === 0 && doneEarly.clear());
  }
  const id = thread.id;
  if (!doneEarly.delete(id)) setLive(id, { text: '', tools: [], error: null, question });
  if (!get().details.has(id)) setDetail(id, { thread, messages: [], actions: [] });
  if (threadId === null) void loadThreads();
  void refreshAiStatus();
  return id;
}

export async function stopAnswer(threadId: Id): Promise<void> {
  try {
    await api.aiChatStop(threadId);
  } catch {
    // The answer ends with its ai:done either way.
  }
}

export async function decideAssistantAction(action: AiAction, decision: 'approve' | 'reject', edits?: unknown): Promise<AiAction | undefined> {
  try {
    const answered = (await api.aiActionDecide(action.id, decision, edits)) as AiAction;
    storeAction(answered);
    if (answered.status === 'executed') void reloadRecords(touchedOf(answered));
    return answered;
  } catch (e) {
    showError(e, decision === 'approve' ? "Couldn't make that change" : "Couldn't skip that");
    void loadThread(action.threadId);
    return undefined;
  }
}

export async function undoAssistantAction(action: AiAction): Promise<AiAction | undefined> {
  try {
    const answered = (await api.aiActionUndo(action.id)) as AiAction;
    storeAction(answered);
    // The undo's answer no longer names what the change touched; the action before it does.
    void reloadRecords(touchedOf(action));
    return answered;
  } catch (e) {
    showError(e, "Couldn't undo that");
    return undefined;
  }
}

export async function updateThread(id: Id, patch: ThreadPatch): Promise<Thread | undefined> {
  try {
    const thread = (await api.aiThreadUpdate(id, patch as Record<string, unknown>)) as Thread;
    const s = get();
    const detail = s.details.get(id);
    if (detail) setDetail(id, { ...detail, thread });
    if (s.threads.some((t) => t.id === id)) {
      assistantStore.setState({ threads: get().threads.map((t) => (t.id === id ? { ...t, ...thread, snippet: t.snippet } : t)) });
    }
    return thread;
  } catch (e) {
    showError(e);
    return undefined;
  }
}

export async function deleteThread(id: Id): Promise<boolean> {
  try {
    await api.aiThreadDelete(id);
  } catch (e) {
    showError(e, "Couldn't delete that conversation");
    return false;
  }
  deleted.add(id);
  waiting.delete(id);
  const s = get();
  const details = new Map(s.details);
  details.delete(id);
  assistantStore.setState({
    details,
    threads: s.threads.filter((t) => t.id !== id),
    viewThreadId: s.viewThreadId === id ? null : s.viewThreadId,
    panelThreadId: s.panelThreadId === id ? null : s.panelThreadId,
  });
  return true;
}

export function openAssistantPanel(context: RecordContext | null, question?: string | null): void {
  assistantStore.setState({ panelOpen: true, panelContext: context, pending: question ?? null });
}

export function clearLive(threadId: Id): void {
  setLive(threadId, undefined);
}

function onTool(e: AiEvent): void {
  const id = e.threadId;
  let entry = get().live.get(id);
  if (!entry) return;
  // Text of this thread still waiting for its frame goes first, so a paragraph break lands after it.
  const early = waiting.get(id);
  if (early !== undefined) {
    waiting.delete(id);
    entry = { ...entry, text: entry.text + early };
  }
  const callId = e.callId ? e.callId : null;
  const name = e.name ?? '';
  const chip: ToolChipState = { callId, name, args: e.args ?? null, status: e.status ?? '', note: e.note ?? null };
  let at = callId !== null ? entry.tools.findIndex((t) => t.callId === callId) : -1;
  if (at < 0) at = entry.tools.findIndex((t) => t.callId === null && t.name === name);
  const tools = at < 0 ? [...entry.tools, chip] : entry.tools.map((t, i) => (i === at ? chip : t));
  let text = entry.text;
  if (chip.status === 'running' && text !== '' && !text.endsWith('\n\n')) text += '\n\n';
  setLive(id, { ...entry, text, tools });
}

function onDone(e: AiEvent): void {
  const id = e.threadId;
  if (frameId !== 0) {
    cancelAnimationFrame(frameId);
    flush();
  }
  const current = get().live.get(id);
  if (sendsInFlight > 0 && (!current || current.error)) doneEarly.add(id);
  const error = e.error ? { code: String(e.error.code ?? 'internal'), message: String(e.error.message ?? '') } : null;
  void loadThread(id).then(() => {
    if (error) {
      const entry = get().live.get(id) ?? { text: '', tools: [], error: null, question: '' };
      setLive(id, { ...entry, error });
    } else {
      setLive(id, undefined);
    }
  });
  void loadThreads();
  void refreshAiStatus();
}

/** Turns one assistant event's payload into store changes. */
export function handleAiEvent(payload: unknown): void {
  const e = payload as AiEvent | null;
  if (!e || typeof e !== 'object' || typeof e.threadId !== 'number') return;
  switch (e.type) {
    case 'delta': {
      if (typeof e.text !== 'string' || e.text === '') return;
      waiting.set(e.threadId, (waiting.get(e.threadId) ?? '') + e.text);
      if (frameId === 0) frameId = requestAnimationFrame(flush);
      return;
    }
    case 'tool':
      onTool(e);
      return;
    case 'action':
      if (e.action && typeof e.action === 'object') {
        storeAction(e.action);
        if (e.action.status === 'executed') void reloadRecords(touchedOf(e.action));
      }
      return;
    case 'done':
      onDone(e);
      return;
  }
}

/** Subscribes the assistant's events once per page, and only when a backend exists. */
export function subscribeAiEvents(): void {
  if (subscribed || !hasBackend()) return;
  subscribed = true;
  for (const name of ['ai:delta', 'ai:tool', 'ai:action', 'ai:done']) {
    void onEvent(name, ({ payload }) => handleAiEvent(payload));
  }
  void onEvent('ai:briefing', () => void loadThreads());
}

/** Back to a fresh page: the store, the deleted set, waiting text and the scheduled frame. */
export function resetAssistantStore(): void {
  if (frameId !== 0) cancelAnimationFrame(frameId);
  frameId = 0;
  waiting.clear();
  deleted.clear();
  doneEarly.clear();
  sendsInFlight = 0;
  subscribed = false;
  threadListSeq = 0;
  assistantStore.setState(initialAssistant(), true);
}
