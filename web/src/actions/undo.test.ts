import { beforeEach, describe, expect, it, vi } from 'vitest';

// The toast and the shortcut reach the same undo entries: whichever comes first runs it, the
// other finds it gone.
const toasts = vi.hoisted(() => ({ list: [] as { text: string; opts?: any }[], dismissed: [] as unknown[] }));
const shown = vi.hoisted(() => [] as unknown[]);
vi.mock('sonner', () => ({
  toast: Object.assign(
    (text: string, opts?: unknown) => {
      toasts.list.push({ text, opts });
      return toasts.list.length;
    },
    { dismiss: (id: unknown) => toasts.dismissed.push(id) },
  ),
}));
vi.mock('../api/errors', () => ({ showError: (e: unknown) => shown.push(e) }));

const { appStore, resetStore } = await import('../store/appStore');
const { offerUndo, undoLast } = await import('./undo');

beforeEach(() => {
  toasts.list.length = 0;
  toasts.dismissed.length = 0;
  shown.length = 0;
  resetStore();
});

describe('undo toast and Ctrl+Z', () => {
  it("the toast's Undo does not run an entry Ctrl+Z already undid", async () => {
    const run = vi.fn(async () => undefined);
    offerUndo('deleted a deal', run);
    const undoButton = toasts.list[0].opts.action;
    expect(undoButton.label).toBe('Undo');

    await undoLast();
    expect(run).toHaveBeenCalledTimes(1);
    expect(toasts.dismissed).toEqual([1]);

    undoButton.onClick();
    await Promise.resolve();
    expect(run).toHaveBeenCalledTimes(1);
    expect(appStore.getState().undo).toHaveLength(0);
  });
});
