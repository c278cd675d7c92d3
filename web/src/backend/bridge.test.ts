import { describe, expect, it } from 'vitest';
import { connectBridge } from './bridge';

describe('connectBridge', () => {
  it('sends the page token with every call and event, and dispatches events by name', async () => {
    const sent: unknown[] = [];
    const win: Parameters<typeof connectBridge>[0] = {
      __quorvaneToken: 'secret',
      webkit: {
        messageHandlers: {
          invoke: { postMessage: (m) => (sent.push(m), Promise.resolve('{"ok":1}')) },
          emit: { postMessage: (m) => void sent.push(m) },
        },
      },
    };
    const rt = connectBridge(win);
    expect(await rt.invoke('app_version', '{}')).toBe('{"ok":1}');
    rt.emit('capture:saved', { id: 3 });
    expect(sent).toEqual([
      { token: 'secret', command: 'app_version', args: '{}' },
      { token: 'secret', event: 'capture:saved', payload: { id: 3 } },
    ]);
    const got: unknown[] = [];
    const off = rt.on('followups:changed', (p) => got.push(p));
    win.__quorvane!.dispatch('followups:changed', null);
    win.__quorvane!.dispatch('other', 1);
    off();
    win.__quorvane!.dispatch('followups:changed', 2);
    expect(got).toEqual([null]);
  });

  it('fails without the window handlers', () => {
    expect(() => connectBridge({})).toThrow('the desktop window bridge is not available');
  });
});
