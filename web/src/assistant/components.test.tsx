// @vitest-environment happy-dom
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { DropdownMenu } from 'radix-ui';
import { contact, deal, fakeApi, settle } from '../store/testing';
import type { AiAction } from './types';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const opened = vi.hoisted(() => [] as string[]);
const shown = vi.hoisted(() => [] as unknown[]);
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown) => shown.push(e),
}));
vi.mock('../backend/external', () => ({ openExternal: async (url: string) => void opened.push(url) }));
vi.mock('../store/reloads', () => ({ reloadRecords: async () => {} }));
vi.mock('./answer', async (orig) => {
  const real = await orig<typeof import('./answer')>();
  return { ...real, inlineTokens: vi.fn(real.inlineTokens) };
});

const { appStore, resetStore, storeActions } = await import('../store/appStore');
const A = await import('./answer');
const S = await import('./assistantStore');
const { AnswerText, LiveAnswer } = await import('./AnswerText');
const { ToolChip } = await import('./ToolChip');
const { ActionCard, ApproveAll } = await import('./ActionCard');
const { RecordAiMenuItems } = await import('./RecordAiMenuItems');

function Where() {
  const l = useLocation();
  return <output data-testid="where">{l.pathname + l.search}</output>;
}
const wrap = (ui: ReactNode) =>
  render(
    <MemoryRouter>
      {ui}
      <Where />
    </MemoryRouter>,
  );
const where = () => screen.getByTestId('where').textContent;
const deferred = <T,>() => {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
};

beforeEach(() => {
  api.current = fakeApi();
  opened.length = 0;
  shown.length = 0;
  resetStore();
  S.resetAssistantStore();
  storeActions.upsertContact(contact(5, 'Ann Lee'));
  appStore.setState({
    companies: new Map([[3, { id: 3, name: 'Acme Corp' } as never]]),
    deals: new Map([[9, deal(9, 1, 0, { title: 'Big Deal' })]]),
  });
});
afterEach(cleanup);

describe('answer text', () => {
  it('builds headings, lists and paragraphs; markup in an answer stays text', () => {
    const { container } = wrap(<AnswerText text={'- one\n- two\n## Heads\n1. n\n\n<img src=x onerror=alert(1)> and <b>bold</b>'} />);
    expect([...container.querySelector('.select-text')!.children].map((e) => e.tagName)).toEqual(['UL', 'H4', 'OL', 'P']);
    expect(container.querySelector('img, b')).toBeNull();
    expect(container.querySelector('p')!.textContent).toBe('<img src=x onerror=alert(1)> and <b>bold</b>');
  });

  it('a bold name before its citation is one chip; a sentence ending in the name keeps the rest', () => {
    const { container } = wrap(<AnswerText text={'**Acme Corp** [[company:3]]\n\nI met Acme Corp [[company:3]]'} />);
    const [p1, p2] = container.querySelectorAll('p');
    // Only the chip (its avatar is hidden from the accessible name): no bold word, no asterisks.
    expect(p1.childNodes).toHaveLength(1);
    expect(within(p1).getByRole('button', { name: 'Acme Corp' })).toBe(p1.firstChild);
    expect(p2.firstChild!.textContent).toBe('I met ');
    expect(within(p2).getAllByRole('button')).toHaveLength(1);
  });

  it('a record missing from the store reads "Company 3" and keeps the text before it; a quote chip is disabled', () => {
    appStore.setState({ companies: new Map() });
    wrap(<AnswerText text="I met Acme Corp [[company:3]] about [[quote:7]]" />);
    expect(screen.getByRole('button', { name: 'Company 3' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Quote 7' }).hasAttribute('disabled')).toBe(true);
    expect(document.querySelector('p')!.firstChild!.textContent).toBe('I met Acme Corp ');
  });

  it.each<[string, string, string]>([
    ['[[contact:5]]', 'Ann Lee', '/contacts/5'],
    ['[[company:3]]', 'Acme Corp', '/companies/3'],
    ['[[deal:9]]', 'Big Deal', '/pipeline?deal=9'],
    ['[[followup:4]]', 'Followup 4', '/followups?focus=4'],
  ])('%s is a chip "%s" leading to %s', (text, label, to) => {
    wrap(<AnswerText text={text} />);
    const chip = screen.getByRole('button', { name: label });
    expect(chip.getAttribute('title')).toBe(`Open ${label}`);
    fireEvent.click(chip);
    expect(where()).toBe(to);
  });

  it('a web address is a link button that opens without the closing parenthesis', () => {
    wrap(<AnswerText text="(see https://example.com/a)" />);
    fireEvent.click(screen.getByRole('button', { name: 'https://example.com/a' }));
    expect(opened).toEqual(['https://example.com/a']);
    expect(document.querySelector('p')!.textContent).toBe('(see https://example.com/a)');
  });

  it('a streamed frame renders again only the block that grew', () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    try {
      assistantLive(1, 'First paragraph [[contact:5]]\n\n- item one\n- item');
      wrap(<LiveAnswer threadId={1} />);
      const tokens = vi.mocked(A.inlineTokens);
      tokens.mockClear();
      S.handleAiEvent({ type: 'delta', threadId: 1, text: ' two' });
      act(() => frames.splice(0).forEach((f) => f(0)));
      expect(tokens.mock.calls.map((c) => c[0])).toEqual(['item two']);
      expect(document.querySelectorAll('li')[1].textContent).toBe('item two');
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

function assistantLive(id: number, text: string) {
  S.assistantStore.setState({ live: new Map([[id, { text, tools: [], error: null, question: 'q' }]]) });
}

describe('tool chips', () => {
  it('notes show when finished; a spinner while running', () => {
    const { rerender } = wrap(<ToolChip name="search_records" args={{}} status="running" note="stale" />);
    expect(screen.getByRole('button').textContent).toBe('Searched records');
    expect(document.querySelector('.animate-spin')).not.toBeNull();
    rerender(
      <MemoryRouter>
        <ToolChip name="search_records" args={{}} status="done" note="14 results" />
      </MemoryRouter>,
    );
    expect(screen.getByRole('button').textContent).toBe('Searched records · 14 results');
  });

  it('details: arguments, the names looked at, an error result, or "No details."', () => {
    const items = Array.from({ length: 14 }, (_, i) => ({ name: `C${i}` }));
    wrap(
      <>
        <ToolChip name="log_activity" args={{ contact_id: 3, kind: 'call' }} status="done" note={null} result={JSON.stringify({ total: 14, items })} />
        <ToolChip name="get_deal" args={{}} status="done" note={null} result="deal not found" isError />
        <ToolChip name="forecast" args={null} status="done" note={null} />
      </>,
    );
    const [a, b, c] = screen.getAllByRole('button');
    fireEvent.click(a);
    fireEvent.click(b);
    fireEvent.click(c);
    const details = [...document.querySelectorAll('[data-tool-details]')].map((d) => [...d.children].map((x) => x.textContent));
    expect(details).toEqual([['Contact id: 3 · Kind: call', 'Looked at: C0, C1, C2, C3, C4, C5, C6, C7, C8, C9, C10, C11 and 2 more'], ['deal not found'], ['No details.']]);
    expect(a.getAttribute('aria-expanded')).toBe('true');
  });
});

const action = (id: number, over: Partial<AiAction> = {}): AiAction => ({
  id,
  threadId: 1,
  messageId: 2,
  tool: 'update_contact',
  args: { id: 5, name: 'Ann' },
  status: 'proposed',
  result: { summary: `Update ${id}`, preview: null, alwaysAsk: false },
  ...over,
});

describe('action cards', () => {
  it('a proposal lists only the changed members, old values struck, and waits for the user', () => {
    wrap(<ActionCard action={action(1, { result: { summary: 'Update Ann', preview: { before: { name: 'Ann', email: 'a@x' }, after: { name: 'Ann', email: 'b@x' } } } })} />);
    const card = screen.getByRole('region', { name: 'Update Ann' });
    expect(card.textContent).toContain('Edit contact · waiting for you');
    expect(card.querySelectorAll('dt')).toHaveLength(1);
    expect(card.querySelector('dt')!.textContent).toBe('Email');
    expect(card.querySelector('s')!.textContent).toBe('a@x');
  });

  it('buttons are disabled while deciding; the answer ends it', async () => {
    const answer = deferred<unknown>();
    api.current.aiActionDecide!.mockReturnValueOnce(answer.promise);
    wrap(<ActionCard action={action(1)} />);
    fireEvent.click(screen.getByRole('button', { name: 'Skip' }));
    for (const name of ['Approve', 'Edit', 'Skip']) expect(screen.getByRole('button', { name }).hasAttribute('disabled')).toBe(true);
    await act(async () => answer.resolve(action(1, { status: 'rejected' })));
    expect(api.current.aiActionDecide).toHaveBeenCalledWith(1, 'reject', undefined);
    expect(screen.getByRole('button', { name: 'Approve' }).hasAttribute('disabled')).toBe(false);
  });

  it('id-only arguments have nothing to edit', () => {
    wrap(<ActionCard action={action(1, { args: { contact_id: 3, id: 4, tag_ids: [1] } })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    expect(screen.getByText('Nothing here can be edited. Skip it and ask for a different change.')).toBeTruthy();
  });

  it('editing: body in a three-row area, numbers stay numbers, "Save and approve" sends every argument', async () => {
    api.current.aiActionDecide!.mockResolvedValueOnce(action(1, { status: 'executed' }));
    wrap(<ActionCard action={action(1, { tool: 'log_activity', args: { contact_id: 3, kind: 'call', body: 'Spoke', minutes: 15 } })} />);
    fireEvent.click(screen.getByRole('button', { name: 'Edit' }));
    const body = screen.getByLabelText('Body');
    expect([body.tagName, body.getAttribute('rows')]).toEqual(['TEXTAREA', '3']);
    expect(screen.getByLabelText('Kind').tagName).toBe('INPUT');
    fireEvent.change(body, { target: { value: 'Spoke about renewal' } });
    fireEvent.change(screen.getByLabelText('Minutes'), { target: { value: '20' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Save and approve' })));
    expect(api.current.aiActionDecide).toHaveBeenCalledWith(1, 'approve', { contact_id: 3, kind: 'call', body: 'Spoke about renewal', minutes: 20 });
    expect(screen.queryByRole('button', { name: 'Save and approve' })).toBeNull();
  });

  it('decided cards show their status, message or error, and Undo when it can be undone', async () => {
    const done = action(1, { status: 'executed', result: { summary: 'Tag Ann', message: 'Tagged VIP', undo: { id: 1 }, touched: [] } });
    api.current.aiActionUndo!.mockResolvedValueOnce({ ...done, status: 'undone' });
    wrap(
      <>
        <ActionCard action={done} />
        <ActionCard action={action(2, { status: 'failed', result: { summary: 'Move deal', error: 'Stage not found' } })} />
        <ActionCard action={action(3, { result: { summary: 'Merge', alwaysAsk: true } })} />
      </>,
    );
    const [a, b, c] = screen.getAllByRole('region');
    expect(a.textContent).toContain('Done');
    expect(a.textContent).toContain('Tagged VIP');
    expect(b.textContent).toContain('Failed');
    expect(b.querySelector('.text-destructive')!.textContent).toBe('Failed');
    expect(b.textContent).toContain('Stage not found');
    expect(within(b).queryByRole('button')).toBeNull();
    expect(c.textContent).toContain('Changes like this always need your approval.');
    await act(async () => fireEvent.click(within(a).getByRole('button', { name: 'Undo' })));
    expect(api.current.aiActionUndo).toHaveBeenCalledWith(1);
  });

  it('"Approve all 3" approves in order, one at a time, and is disabled meanwhile', async () => {
    const answers = [deferred<unknown>(), deferred<unknown>(), deferred<unknown>()];
    answers.forEach((d) => api.current.aiActionDecide!.mockReturnValueOnce(d.promise));
    const list = [action(1), action(2, { status: 'executed' }), action(3), action(4)];
    wrap(<ApproveAll actions={list} />);
    const button = screen.getByRole('button', { name: 'Approve all 3' });
    await act(async () => fireEvent.click(button));
    expect(button.hasAttribute('disabled')).toBe(true);
    for (let i = 0; i < 3; i++) {
      expect(api.current.aiActionDecide).toHaveBeenCalledTimes(i + 1);
      await act(async () => answers[i].resolve(action([1, 3, 4][i], { status: 'executed' })));
    }
    expect(api.current.aiActionDecide!.mock.calls.map((c) => c[0])).toEqual([1, 3, 4]);
    expect(button.hasAttribute('disabled')).toBe(false);
  });

  it('fewer than two proposals: no "Approve all"', () => {
    const { container } = wrap(<ApproveAll actions={[action(1), action(2, { status: 'rejected' })]} />);
    expect(container.querySelector('button')).toBeNull();
  });
});

describe('record menu entries', () => {
  const menu = () =>
    wrap(
      <DropdownMenu.Root open>
        <DropdownMenu.Content>
          <RecordAiMenuItems entity="contact" id={5} name="Ann Lee" />
        </DropdownMenu.Content>
      </DropdownMenu.Root>,
    );
  const items = () => screen.queryAllByRole('menuitem').map((m) => m.textContent);

  it('a failing exclusion read shows neither entry', async () => {
    appStore.setState({ settings: { aiEnabled: 'true' } });
    api.current.aiExcludeGet!.mockRejectedValueOnce(new Error('no'));
    menu();
    await act(settle);
    expect(items()).toEqual([]);
    expect(document.querySelector('[role="separator"]')).toBeNull();
  });

  it('enabled and not excluded: ask and exclude; toggling offers sharing again and hides asking', async () => {
    appStore.setState({ settings: { aiEnabled: 'true' } });
    api.current.aiExcludeGet!.mockResolvedValueOnce(false);
    menu();
    await act(settle);
    expect(items()).toEqual(['Ask the assistant', 'Never share with AI']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Ask the assistant' }));
    expect(S.assistantStore.getState()).toMatchObject({ panelOpen: true, panelContext: { entity: 'contact', id: 5, name: 'Ann Lee' } });
    await act(async () => fireEvent.click(screen.getByRole('menuitem', { name: 'Never share with AI' })));
    expect(api.current.aiExcludeSet).toHaveBeenCalledWith('contact', 5, true);
    expect(items()).toEqual(['Share with AI again']);
  });

  it('with the assistant off only the toggle shows', async () => {
    appStore.setState({ settings: { aiEnabled: 'false' } });
    api.current.aiExcludeGet!.mockResolvedValueOnce(false);
    menu();
    await act(settle);
    expect(items()).toEqual(['Never share with AI']);
  });
});
