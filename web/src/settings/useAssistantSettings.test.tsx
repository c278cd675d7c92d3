// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, renderHook, waitFor } from '@testing-library/react';
import type { AiAction } from '../assistant/types';

const api = vi.hoisted(() => ({ aiActionsLog: vi.fn() }));
const shown = vi.hoisted(() => [] as unknown[]);
const undone = vi.hoisted(() => [] as unknown[]);
vi.mock('../api/client', () => ({ api }));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown) => shown.push(e),
}));
vi.mock('../assistant/assistantStore', () => ({
  refreshAiStatus: async () => {},
  useAssistant: () => null,
  undoAssistantAction: async (a: unknown) => void undone.push(a),
}));

const { useActivityLog } = await import('./useAssistantSettings');

const action = { id: 1, tool: 'add_tag', status: 'executed' } as AiAction;

beforeEach(() => {
  api.aiActionsLog.mockReset();
  shown.length = 0;
  undone.length = 0;
});
afterEach(cleanup);

describe('useActivityLog', () => {
  // The log is a side note of the settings: a failed or empty read shows the empty note, never an error.
  it.each([
    ['a failed read', () => Promise.reject(new Error('offline'))],
    ['a null answer', () => Promise.resolve(null)],
  ])('turns %s into an empty log without an error', async (_, answer) => {
    api.aiActionsLog.mockImplementation(answer);
    const { result } = renderHook(() => useActivityLog());
    expect(result.current.actions).toBeNull();
    await waitFor(() => expect(result.current.actions).toEqual([]));
    expect(shown).toEqual([]);
  });

  it('reads the log again once an Undo landed', async () => {
    api.aiActionsLog.mockResolvedValueOnce([action]).mockResolvedValueOnce([{ ...action, status: 'undone' }]);
    const { result } = renderHook(() => useActivityLog());
    await waitFor(() => expect(result.current.actions).toEqual([action]));
    act(() => result.current.undo(action));
    await waitFor(() => expect(result.current.actions?.[0].status).toBe('undone'));
    expect(undone).toEqual([action]);
    expect(api.aiActionsLog).toHaveBeenCalledTimes(2);
  });
});
