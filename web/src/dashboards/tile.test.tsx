// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { fakeApi } from '../store/testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));

const { resetStore } = await import('../store/appStore');
const { TileBody } = await import('./TileBody');

beforeEach(() => {
  api.current = fakeApi();
  resetStore();
});
afterEach(cleanup);

const answer = (cents: number) => ({ report: 'kpi', rows: [{ key: 'all', label: 'All', values: { 'value:USD': cents, count: 1 }, dealIds: [1] }], currencies: ['USD'] });

function deferred() {
  let resolve!: (v: unknown) => void;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

describe('a dashboard tile', () => {
  it('drops an answer that arrives after its config changed, and runs again on window focus', async () => {
    const first = deferred();
    const second = deferred();
    api.current.reportRun!.mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const tile = (metric: string) => <TileBody tile={{ report: 'kpi', config: { metric, chart: 'number' } }} onDrill={() => {}} />;
    const { rerender } = render(<MemoryRouter>{tile('open_pipeline')}</MemoryRouter>);
    rerender(<MemoryRouter>{tile('mrr')}</MemoryRouter>);
    await act(async () => second.resolve(answer(20_000)));
    await act(async () => first.resolve(answer(99_900)));
    expect(screen.getByTestId('kpi-value').textContent).toBe('$200');
    expect(api.current.reportRun!.mock.calls.map((c) => (c[1] as { metric: string }).metric)).toEqual(['open_pipeline', 'mrr']);

    api.current.reportRun!.mockResolvedValueOnce(answer(30_000));
    await act(async () => window.dispatchEvent(new Event('focus')));
    expect(api.current.reportRun).toHaveBeenCalledTimes(3);
    expect(screen.getByTestId('kpi-value').textContent).toBe('$300');
  });
});
