// @vitest-environment happy-dom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { contact, deal, fakeApi, settle } from '../store/testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const panel = vi.hoisted(() => vi.fn());
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../assistant/assistantStore', () => ({ openAssistantPanel: panel }));

const { appStore, resetStore } = await import('../store/appStore');
const { registerAction, runAction } = await import('../actions/registry');
const { CommandPalette } = await import('./CommandPalette');

beforeAll(() => {
  globalThis.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as never;
  Element.prototype.scrollIntoView ??= () => {};
});
beforeEach(() => {
  api.current = fakeApi();
  panel.mockClear();
  resetStore();
  appStore.setState({
    contacts: [contact(1, 'Anna Berg', { email: 'anna@example.com' }), contact(2, 'Annika Ost')],
    contactIndex: new Map([
      [1, 0],
      [2, 1],
    ]),
    deals: new Map([[5, deal(5, 1, 1, { title: 'Annual plan' })]]),
    settings: { aiEnabled: 'true' },
  });
});
afterEach(cleanup);

let at = '';
function Where() {
  const l = useLocation();
  at = l.pathname + l.search;
  return null;
}

function mount(route = '/today') {
  render(
    <MemoryRouter initialEntries={[route]}>
      <Where />
      <CommandPalette />
    </MemoryRouter>,
  );
  act(() => runAction('palette'));
  return screen.getByPlaceholderText('Search or type a command');
}
const type = (input: HTMLElement, text: string) => fireEvent.change(input, { target: { value: text } });
const values = () => screen.queryAllByRole('option').map((o) => o.getAttribute('data-value'));
const options = () => screen.queryAllByRole('option').map((o) => o.textContent);

describe('the command palette', () => {
  it('asks the assistant with the record on screen and the typed question', async () => {
    const input = mount('/pipeline?deal=5');
    type(input, 'as');
    expect(options().some((t) => t?.startsWith('Ask'))).toBe(false);
    type(input, 'ask');
    fireEvent.click(await screen.findByRole('option', { name: 'Ask: “ask”' }));
    expect(panel).toHaveBeenCalledWith({ entity: 'deal', id: 5, name: 'Annual plan' }, 'ask');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('keeps the results of the current text when an older search answers late', async () => {
    const answers = new Map<string, (ids: number[]) => void>();
    api.current.contactsSearch.mockImplementation((q: { query: string; limit: number }) => new Promise((ok) => answers.set(q.query, (ids) => ok({ ids, total: ids.length }))));
    const input = mount();
    type(input, 'an');
    type(input, 'anna');
    expect(api.current.contactsSearch).toHaveBeenLastCalledWith({ query: 'anna', limit: 8 });
    await act(async () => {
      answers.get('anna')!([1]);
      await settle();
    });
    await act(async () => {
      answers.get('an')!([2, 1]);
      await settle();
    });
    expect(values().filter((v) => v?.startsWith('c-'))).toEqual(['c-1']);
  });

  it('switches to the contact actions and back with Backspace in the empty input', async () => {
    api.current.contactsSearch.mockResolvedValue({ ids: [1], total: 1 });
    const input = mount();
    type(input, 'ann');
    fireEvent.click(await screen.findByRole('option', { name: /Anna Berg/ }));
    const actionsInput = screen.getByPlaceholderText('Actions for Anna Berg');
    expect(actionsInput).toHaveProperty('value', '');
    expect(options()).toEqual(['Open contact', 'Add follow-up', 'Log call', 'Log email', 'Log meeting', 'Add note', 'Copy emailanna@example.com']);
    fireEvent.keyDown(actionsInput, { key: 'Backspace' });
    const back = screen.getByPlaceholderText('Search or type a command');
    expect(back).toHaveProperty('value', '');
    expect(options()[0]).toBe('Go to TodayCtrl+1');
  });

  it('starts again at root and empty when reopened', async () => {
    api.current.contactsSearch.mockResolvedValue({ ids: [1], total: 1 });
    const input = mount();
    type(input, 'ann');
    fireEvent.click(await screen.findByRole('option', { name: /Anna Berg/ }));
    act(() => runAction('palette'));
    act(() => runAction('palette'));
    expect(screen.getByPlaceholderText('Search or type a command')).toHaveProperty('value', '');
    await act(settle);
  });

  it('shows recent records still in the store; a deal opens on the board', async () => {
    appStore.setState({
      recent: [
        { kind: 'deal', id: 5 },
        { kind: 'contact', id: 9 },
        { kind: 'company', id: 3 },
        { kind: 'contact', id: 1 },
      ],
    });
    mount();
    expect(values().filter((v) => v?.startsWith('r-'))).toEqual(['r-d-5', 'r-c-1']);
    fireEvent.click(screen.getByRole('option', { name: 'Annual plan' }));
    expect(at).toBe('/pipeline?deal=5');
  });

  it('runs a chosen action in the next frame, after the palette has closed', async () => {
    const ran = vi.fn();
    const off = registerAction('go.settings', ran);
    const input = mount();
    type(input, 'go set');
    fireEvent.click(screen.getByRole('option', { name: /Go to Settings/ }));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(ran).not.toHaveBeenCalled();
    await act(() => new Promise((ok) => requestAnimationFrame(() => ok(null))));
    expect(ran).toHaveBeenCalledOnce();
    off();
  });
});
