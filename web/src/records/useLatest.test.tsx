// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook } from '@testing-library/react';
import { appStore, resetStore } from '../store/appStore';
import { useLatestState, type LatestOptions } from './useLatest';

const shown: unknown[] = [];
vi.mock('../api/errors', () => ({ showError: (e: unknown) => shown.push(e) }));

/** A backend call per input, answered (or failed) by the test in any order. */
function backend() {
  const calls: { arg: string; answer: (v: string) => void; fail: (e: unknown) => void }[] = [];
  const ask = vi.fn((arg: string) => new Promise<string>((answer, fail) => calls.push({ arg, answer, fail })));
  return { calls, ask };
}

function mount(ask: (arg: string) => Promise<string>, arg: string, options?: LatestOptions) {
  return renderHook(({ a }: { a: string | null }) => useLatestState(a === null ? null : () => ask(a), [a], options), { initialProps: { a: arg as string | null } });
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(0));

beforeEach(() => {
  vi.useFakeTimers();
  resetStore();
  shown.length = 0;
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('useLatest', () => {
  it('asks after the last change of a burst and keeps only the newest answer, whatever the order', async () => {
    const b = backend();
    const h = mount(b.ask, 'a', { defer: 120 });
    await act(() => vi.advanceTimersByTimeAsync(100));
    h.rerender({ a: 'ab' });
    await act(() => vi.advanceTimersByTimeAsync(119));
    expect(b.ask).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(b.ask.mock.calls).toEqual([['ab']]);

    // A newer input is asked while the first is out; the first answer arrives last and is dropped.
    h.rerender({ a: 'abc' });
    await act(() => vi.advanceTimersByTimeAsync(120));
    b.calls[1].answer('second');
    await settle();
    b.calls[0].answer('first');
    await settle();
    expect(h.result.current.data).toBe('second');
    expect(h.result.current.loading).toBe(false);

    // A failure of a superseded call shows nothing; the newest one's failure is shown once.
    h.rerender({ a: 'abcd' });
    await act(() => vi.advanceTimersByTimeAsync(120));
    h.rerender({ a: 'abcde' });
    await act(() => vi.advanceTimersByTimeAsync(120));
    b.calls[2].fail(new Error('old'));
    b.calls[3].fail(new Error('new'));
    await settle();
    expect(shown).toEqual([new Error('new')]);
    expect(h.result.current.data).toBe('second');
  });

  it('drops an answer that lands after unmount, and forgets the answer without inputs', async () => {
    const b = backend();
    const h = mount(b.ask, 'x');
    b.calls[0].answer('one');
    await settle();
    expect(h.result.current.data).toBe('one');
    h.rerender({ a: null });
    expect(h.result.current.data).toBeNull();

    const onError = vi.fn();
    const g = mount(b.ask, 'y', { onError });
    g.unmount();
    b.calls[1].fail(new Error('late'));
    await settle();
    expect(onError).not.toHaveBeenCalled();
    expect(shown).toEqual([]);
  });

  it('resets on new inputs only when asked to', async () => {
    for (const reset of [false, true]) {
      const b = backend();
      const h = mount(b.ask, 'x', { reset });
      b.calls[0].answer('for x');
      await settle();
      h.rerender({ a: 'y' });
      await settle();
      expect(h.result.current.data).toBe(reset ? null : 'for x');
      cleanup();
    }
  });

  it('asks again when the watched store state changes or on reload, not for other store changes', async () => {
    const b = backend();
    const h = mount(b.ask, 'x', { watch: (s) => [s.activityTick, s.pinTick] });
    expect(b.ask).toHaveBeenCalledTimes(1);
    act(() => appStore.setState({ loaded: true }));
    await settle();
    expect(b.ask).toHaveBeenCalledTimes(1);
    act(() => appStore.setState({ pinTick: 1 }));
    await settle();
    expect(b.ask).toHaveBeenCalledTimes(2);
    act(() => h.result.current.reload());
    await settle();
    expect(b.ask).toHaveBeenCalledTimes(3);
  });

  it('a local change may drop the answer in flight, which could predate it', async () => {
    for (const drop of [false, true]) {
      const b = backend();
      const h = mount(b.ask, 'x');
      act(() => h.result.current.set('added here', drop));
      b.calls[0].answer('older list');
      await settle();
      expect(h.result.current.data).toBe(drop ? 'added here' : 'older list');
      cleanup();
    }
  });
});
