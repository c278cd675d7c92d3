import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeApi, settle } from '../store/testing';
import type { AiAction, ThreadDetail } from './types';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const shown = vi.hoisted(() => [] as [unknown, string | undefined][]);
const reloaded = vi.hoisted(() => [] as unknown[]);
const backend = vi.hoisted(() => ({ has: true, subs: [] as string[], handlers: new Map<string, (e: { payload: unknown }) => void>() }));
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown, title?: string) => shown.push([e, title]),
}));
vi.mock('../store/reloads', () => ({ reloadRecords: async (list: unknown) => void reloaded.push(list) }));
vi.mock('../backend/transport', () => ({
  hasBackend: () => backend.has,
  onEvent: async (name: string, h: (e: { payload: unknown }) => void) => {
    backend.subs.push(name);
    backend.handlers.set(name, h);
    return () => {};
  },
}));

const S = await import('./assistantStore');
const { assistantStore, handleAiEvent } = S;

// Animation frames run only when a test says so.
let frames = new Map<number, FrameRequestCallback>();
let nextFrame = 1;
const runFrame = () => {
  const list = [...frames.values()];
  frames = new Map();
  for (const f of list) f(0);
};

const s = () => assistantStore.getState();
const live = (id = 1) => s().live.get(id);
const startLive = (id = 1, text = '') => {
  const m = new Map(s().live);
  m.set(id, { text, tools: [], error: null, question: 'q' });
  assistantStore.setState({ live: m });
};
const deferred = <T>() => {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
};
const thread = (id: number) => ({
  id,
  title: null,
  provider: 'anthropic',
  model: 'm',
  mode: 'assist',
  contextEntity: null,
  contextId: null,
  pinned: false,
  createdAt: 1,
  updatedAt: 1,
});
const detail = (id: number, actions: AiAction[] = []): ThreadDetail => ({ thread: thread(id), messages: [], actions });
const action = (id: number, over: Partial<AiAction> = {}): AiAction => ({
  id,
  threadId: 1,
  messageId: 2,
  tool: 'add_tag',
  args: {},
  status: 'proposed',
  result: { summary: 'Add tag' },
  ...over,
});
const delta = (text: string, threadId = 1) => handleAiEvent({ type: 'delta', threadId, text });
const tool = (over: Record<string, unknown>) =>
  handleAiEvent({ type: 'tool', threadId: 1, callId: '', name: 'search_records', args: null, status: 'requested', note: null, ...over });

beforeEach(() => {
  api.current = fakeApi();
  shown.length = 0;
  reloaded.length = 0;
  backend.has = true;
  backend.subs.length = 0;
  frames = new Map();
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => {
    frames.set(nextFrame, cb);
    return nextFrame++;
  });
  vi.stubGlobal('cancelAnimationFrame', (id: number) => frames.delete(id));
  S.resetAssistantStore();
});
afterEach(() => vi.unstubAllGlobals());

describe('streamed text', () => {
  it('ten deltas in one frame make one store change, in order; text for a thread without a live entry is dropped', () => {
    startLive(1, 'Hi');
    startLive(2);
    const changes = vi.fn();
    const off = assistantStore.subscribe(changes);
    for (let i = 0; i < 10; i++) delta(` ${i}`);
    delta('other', 2);
    delta('lost', 3);
    expect(changes).not.toHaveBeenCalled();
    expect(frames.size).toBe(1);
    runFrame();
    off();
    expect(changes).toHaveBeenCalledTimes(1);
    expect(live(1)!.text).toBe('Hi 0 1 2 3 4 5 6 7 8 9');
    expect(live(2)!.text).toBe('other');
    expect(s().live.has(3)).toBe(false);
    // The next delta schedules a new frame.
    delta('!');
    expect(frames.size).toBe(1);
  });
});

describe('tool events', () => {
  it('a running tool after text adds one paragraph break; a second adds none; none on empty text', () => {
    startLive(1);
    tool({ callId: 'a', status: 'running' });
    expect(live()!.text).toBe('');
    delta('Looking');
    runFrame();
    tool({ callId: 'b', status: 'running' });
    tool({ callId: 'c', status: 'running' });
    expect(live()!.text).toBe('Looking\n\n');
    expect(live()!.tools.map((t) => t.callId)).toEqual(['a', 'b', 'c']);
  });

  it('text still waiting for its frame goes before the paragraph break', () => {
    startLive(1, 'One');
    delta(' two');
    tool({ callId: 'a', status: 'running' });
    delta('After');
    runFrame();
    expect(live()!.text).toBe('One two\n\nAfter');
  });

  it('a callId replaces its chip; an unmatched callId replaces the first chip without one of the same name', () => {
    startLive(1);
    tool({ name: 'get_deal' });
    tool({ callId: 'y', name: 'search_records', status: 'running' });
    tool({ name: 'search_records' });
    tool({ name: 'search_records', args: { again: 1 } });
    expect(live()!.tools.map((t) => [t.callId, t.name, t.status])).toEqual([
      [null, 'get_deal', 'requested'],
      ['y', 'search_records', 'running'],
      [null, 'search_records', 'requested'],
    ]);
    tool({ callId: 'x1', name: 'search_records', status: 'running', args: { query: 'a' } });
    tool({ callId: 'y', name: 'search_records', status: 'done', note: '3 results' });
    tool({ callId: 'x2', name: 'list_deals', status: 'running' });
    expect(live()!.tools.map((t) => [t.callId, t.status, t.note, t.args])).toEqual([
      [null, 'requested', null, null],
      ['y', 'done', '3 results', null],
      ['x1', 'running', null, { query: 'a' }],
      ['x2', 'running', null, null],
    ]);
  });

  it('nothing happens without a live entry', () => {
    tool({ callId: 'a', status: 'running' });
    expect(s().live.size).toBe(0);
  });
});

describe('ai:done', () => {
  it('with an error and no live entry creates one that shows {code, message}', async () => {
    handleAiEvent({ type: 'done', threadId: 4, messageId: null, stopped: false, error: { code: 'ai_offline', message: 'No connection' } });
    await settle();
    expect(live(4)).toEqual({ text: '', tools: [], error: { code: 'ai_offline', message: 'No connection' }, question: '' });
  });

  it('flushes waiting text first, removes the live entry only after the reload, and reloads list and status at once', async () => {
    startLive(1);
    const get = deferred<ThreadDetail>();
    api.current.aiThreadGet!.mockReturnValueOnce(get.promise);
    delta('Final words');
    handleAiEvent({ type: 'done', threadId: 1, messageId: 9, stopped: false, error: null });
    expect(frames.size).toBe(0);
    expect(live()!.text).toBe('Final words');
    expect(api.current.aiThreadList).toHaveBeenCalledTimes(1);
    expect(api.current.aiStatus).toHaveBeenCalledTimes(1);
    await settle();
    expect(live()).toBeDefined();
    get.resolve(detail(1));
    await settle();
    expect(live()).toBeUndefined();
    expect(s().details.get(1)).toEqual(detail(1));
  });

  it("after deleting the panel's thread the panel starts anew and a late ai:done loads nothing", async () => {
    assistantStore.setState({
      panelThreadId: 1,
      viewThreadId: 2,
      threads: [
        { ...thread(1), snippet: null },
        { ...thread(2), snippet: null },
      ],
    });
    startLive(1);
    api.current.aiThreadList!.mockResolvedValue([{ ...thread(1), snippet: null }]);
    expect(await S.deleteThread(1)).toBe(true);
    expect([s().panelThreadId, s().viewThreadId, s().threads.map((t) => t.id)]).toEqual([null, 2, [2]]);
    handleAiEvent({ type: 'done', threadId: 1, messageId: null, stopped: true, error: null });
    await settle();
    expect(api.current.aiThreadGet).not.toHaveBeenCalled();
    expect(await S.loadThread(1)).toBeUndefined();
    // A list answer still naming the deleted thread does not bring it back.
    expect(s().threads.map((t) => t.id)).toEqual([]);
  });
});

describe('actions', () => {
  it('an executed action event replaces the stored one and reloads what it touched', () => {
    assistantStore.setState({ details: new Map([[1, detail(1, [action(5), action(6)])]]) });
    const touched = [{ entity: 'contact', id: 3 }];
    handleAiEvent({ type: 'action', threadId: 1, action: action(5, { status: 'executed', result: { touched } }) });
    handleAiEvent({ type: 'action', threadId: 1, action: action(7) });
    expect(
      s()
        .details.get(1)!
        .actions.map((a) => [a.id, a.status]),
    ).toEqual([
      [5, 'executed'],
      [6, 'proposed'],
      [7, 'proposed'],
    ]);
    expect(reloaded).toEqual([touched]);
  });

  it('approving: the answer replaces the card and its touched records reload', async () => {
    assistantStore.setState({ details: new Map([[1, detail(1, [action(5)])]]) });
    api.current.aiActionDecide!.mockResolvedValueOnce(action(5, { status: 'executed', result: { touched: [{ entity: 'deal', id: 8 }] } }));
    const got = await S.decideAssistantAction(action(5), 'approve', { tag: 'vip' });
    expect(api.current.aiActionDecide).toHaveBeenCalledWith(5, 'approve', { tag: 'vip' });
    expect(got?.status).toBe('executed');
    expect(s().details.get(1)!.actions[0].status).toBe('executed');
    expect(reloaded).toEqual([[{ entity: 'deal', id: 8 }]]);
  });

  it.each<['approve' | 'reject', string]>([
    ['approve', "Couldn't make that change"],
    ['reject', "Couldn't skip that"],
  ])('a failed %s shows "%s" and reloads the thread', async (decision, title) => {
    api.current.aiActionDecide!.mockRejectedValueOnce(new Error('gone'));
    expect(await S.decideAssistantAction(action(5), decision)).toBeUndefined();
    expect(shown.map((x) => x[1])).toEqual([title]);
    expect(api.current.aiThreadGet).toHaveBeenCalledWith(1);
  });

  it('undo reloads the records the action touched before it', async () => {
    const done = action(5, { status: 'executed', result: { touched: [{ entity: 'contact', id: 3 }], undo: { id: 3 } } });
    assistantStore.setState({ details: new Map([[1, detail(1, [done])]]) });
    api.current.aiActionUndo!.mockResolvedValueOnce(action(5, { status: 'undone', result: {} }));
    await S.undoAssistantAction(done);
    expect(s().details.get(1)!.actions[0].status).toBe('undone');
    expect(reloaded).toEqual([[{ entity: 'contact', id: 3 }]]);
  });
});

describe('sending', () => {
  it('a new conversation sends its choices and context; an existing thread sends neither choices nor a list reload', async () => {
    expect(await S.sendQuestion('   ')).toBeUndefined();
    api.current.aiChatSend!.mockResolvedValueOnce(thread(7)).mockResolvedValueOnce(thread(7));
    const id = await S.sendQuestion('  How is Acme?  ', { context: { entity: 'company', id: 3 }, provider: 'openai', model: 'm', mode: 'ask' });
    expect(id).toBe(7);
    expect(api.current.aiChatSend!.mock.calls[0][0]).toEqual({
      threadId: null,
      text: 'How is Acme?',
      context: { entity: 'company', id: 3 },
      newThread: { provider: 'openai', model: 'm', mode: 'ask' },
    });
    expect(live(7)).toEqual({ text: '', tools: [], error: null, question: 'How is Acme?' });
    expect(s().details.get(7)).toEqual({ thread: thread(7), messages: [], actions: [] });
    expect(api.current.aiThreadList).toHaveBeenCalledTimes(1);
    await S.sendQuestion('And now?', { threadId: 7 });
    expect(api.current.aiChatSend!.mock.calls[1][0]).toEqual({ threadId: 7, text: 'And now?', context: null, newThread: null });
    expect(api.current.aiThreadList).toHaveBeenCalledTimes(1);
    expect(api.current.aiStatus).toHaveBeenCalledTimes(2);
  });

  it('a failed send shows "Couldn\'t ask the assistant" and leaves no live entry', async () => {
    api.current.aiChatSend!.mockRejectedValueOnce({ code: 'ai_not_set_up', message: 'Connect a key' });
    expect(await S.sendQuestion('hi')).toBeUndefined();
    expect(shown.map((x) => x[1])).toEqual(["Couldn't ask the assistant"]);
    expect(s().live.size).toBe(0);
  });

  it('an answer that ends before the send answers leaves the thread idle', async () => {
    const send = deferred<unknown>();
    api.current.aiChatSend!.mockReturnValueOnce(send.promise);
    const sent = S.sendQuestion('fast', { threadId: 7 });
    handleAiEvent({ type: 'done', threadId: 7, messageId: 3, stopped: false, error: null });
    send.resolve(thread(7));
    expect(await sent).toBe(7);
    await settle();
    expect(live(7)).toBeUndefined();
  });
});

describe('threads', () => {
  it('an update merges into the list entry keeping its snippet, and into loaded details', async () => {
    assistantStore.setState({ threads: [{ ...thread(1), snippet: 'found' }], details: new Map([[1, detail(1)]]) });
    api.current.aiThreadUpdate!.mockResolvedValueOnce({ ...thread(1), title: 'Renamed', pinned: true });
    await S.updateThread(1, { title: 'Renamed' });
    expect(s().threads[0]).toMatchObject({ title: 'Renamed', pinned: true, snippet: 'found' });
    expect(s().details.get(1)!.thread.title).toBe('Renamed');
  });

  it('the list keeps the newest search: an older answer arriving late is dropped; blank sends no query', async () => {
    const first = deferred<unknown>();
    api.current.aiThreadList!.mockReturnValueOnce(first.promise).mockResolvedValueOnce([{ ...thread(2), snippet: 's' }]);
    const a = S.loadThreads('ac');
    await S.loadThreads('');
    first.resolve([{ ...thread(1), snippet: null }]);
    await a;
    expect(s().threads.map((t) => t.id)).toEqual([2]);
    expect(s().query).toBe('');
    expect(api.current.aiThreadList!.mock.calls).toEqual([['ac'], [undefined]]);
  });

  it('openAssistantPanel sets the context and the pending question', () => {
    S.openAssistantPanel({ entity: 'contact', id: 3, name: 'Ann' }, 'Summarise');
    expect([s().panelOpen, s().panelContext, s().pending]).toEqual([true, { entity: 'contact', id: 3, name: 'Ann' }, 'Summarise']);
    S.openAssistantPanel(null);
    expect([s().panelContext, s().pending]).toEqual([null, null]);
  });
});

describe('subscribeAiEvents', () => {
  it('subscribes once per page, and not at all without a backend', async () => {
    backend.has = false;
    S.subscribeAiEvents();
    expect(backend.subs).toEqual([]);
    backend.has = true;
    S.subscribeAiEvents();
    S.subscribeAiEvents();
    expect(backend.subs).toEqual(['ai:delta', 'ai:tool', 'ai:action', 'ai:done', 'ai:briefing']);
    startLive(1);
    backend.handlers.get('ai:delta')!({ payload: { type: 'delta', threadId: 1, text: 'via event' } });
    runFrame();
    expect(live()!.text).toBe('via event');
    backend.handlers.get('ai:briefing')!({ payload: { threadId: 1 } });
    expect(api.current.aiThreadList).toHaveBeenCalledTimes(1);
  });
});
