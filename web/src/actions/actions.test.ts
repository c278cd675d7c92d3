import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const fallbacks = vi.hoisted(() => ({ undo: vi.fn(), theme: vi.fn(), open: vi.fn() }));
vi.mock('./undo', () => ({ undoLast: fallbacks.undo }));
vi.mock('./records', () => ({ toggleTheme: fallbacks.theme }));
vi.mock('../backend/external', () => ({ openExternal: fallbacks.open }));

const { handOn, registerAction, runAction, appActions } = await import('./registry');
const { handleKey, handleMenu } = await import('./keys');

beforeEach(() => Object.values(fallbacks).forEach((f) => f.mockClear()));
afterEach(() => vi.useRealTimers());

describe('registry', () => {
  it('the newest handler wins; removing it brings back the older', () => {
    const calls: string[] = [];
    const offA = registerAction('go.today', () => calls.push('a'));
    const offB = registerAction('go.today', () => calls.push('b'));
    runAction('go.today');
    offB();
    runAction('go.today');
    offA();
    runAction('go.today');
    expect(calls).toEqual(['b', 'a']);
  });

  it('without a handler undo, theme.toggle and help.docs fall back; others do nothing', () => {
    runAction('undo');
    runAction('theme.toggle');
    runAction('help.docs');
    runAction('export');
    expect(fallbacks.undo).toHaveBeenCalledTimes(1);
    expect(fallbacks.theme).toHaveBeenCalledTimes(1);
    expect(fallbacks.open).toHaveBeenCalledWith('https://quorvane.app/docs');
  });

  it('lists the actions with this edition’s shortcut labels', () => {
    expect(appActions).toHaveLength(24);
    expect(appActions.find((a) => a.id === 'go.today')?.shortcut).toBe('Ctrl+1');
    expect(appActions.find((a) => a.id === 'go.settings')?.shortcut).toBe('Ctrl+,');
  });

  it('new.followup goes to /followups and 60 ms later the screen’s own handler takes it', () => {
    vi.useFakeTimers();
    let path = '/today';
    const screen = vi.fn();
    const navigate = vi.fn((r: string) => {
      path = r;
      registerAction('new.followup', screen); // the screen registers when it mounts
    });
    const off = registerAction('new.followup', () => handOn('new.followup', '/followups', navigate, () => path));
    runAction('new.followup');
    expect(navigate).toHaveBeenCalledWith('/followups');
    expect(screen).not.toHaveBeenCalled();
    vi.advanceTimersByTime(59);
    expect(screen).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(screen).toHaveBeenCalledTimes(1);
    off();
  });

  it('a frame handler on its own route hands nothing on (no loop without a screen handler)', () => {
    vi.useFakeTimers();
    const run = vi.fn();
    const navigate = vi.fn();
    handOn('new.deal', '/pipeline', navigate, () => '/pipeline', run);
    vi.advanceTimersByTime(100);
    expect([navigate.mock.calls.length, run.mock.calls.length]).toEqual([0, 0]);
  });
});

describe('keys', () => {
  const field = { tagName: 'INPUT' } as unknown as EventTarget;
  const body = { tagName: 'BODY' } as unknown as EventTarget;
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}, target = body) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    target,
    preventDefault: vi.fn(),
    ...mods,
  });

  it.each([
    ['4', { ctrlKey: true }, body, false, 'go.pipeline'],
    [',', { ctrlKey: true }, body, false, 'go.settings'],
    ['\\', { ctrlKey: true }, body, false, 'sidebar.toggle'],
    ['K', { ctrlKey: true }, body, false, 'palette'],
    ['z', { ctrlKey: true }, body, false, 'undo'],
    ['/', {}, body, false, 'search'],
    ['/', {}, body, true, 'search'],
    ['z', { ctrlKey: true }, field, false, null],
    ['/', {}, field, false, null],
    ['4', { ctrlKey: true, shiftKey: true }, body, false, null],
    ['4', { ctrlKey: true, altKey: true }, body, false, null],
    ['4', { ctrlKey: true, metaKey: true }, body, false, null],
    ['4', { metaKey: true }, body, false, null],
    ['4', { ctrlKey: true }, body, true, null],
    ['q', { ctrlKey: true }, body, false, null],
  ])('%j %j in a field? %#', (k, mods, target, native, want) => {
    const run = vi.fn();
    const e = key(k, mods, target);
    expect(handleKey(e, native, run)).toBe(want !== null);
    expect(run.mock.calls).toEqual(want ? [[want]] : []);
    expect(e.preventDefault).toHaveBeenCalledTimes(want ? 1 : 0);
  });

  it('the desktop menu: undo in a field undoes the typing, elsewhere the last change; other ids run', () => {
    const run = vi.fn();
    const docUndo = vi.fn();
    vi.stubGlobal('document', { activeElement: { tagName: 'TEXTAREA' } });
    handleMenu('undo', run, docUndo);
    vi.stubGlobal('document', { activeElement: { tagName: 'BODY' } });
    handleMenu('undo', run, docUndo);
    handleMenu('go.pipeline', run, docUndo);
    vi.unstubAllGlobals();
    expect(docUndo).toHaveBeenCalledTimes(1);
    expect(run.mock.calls).toEqual([['undo'], ['go.pipeline']]);
  });
});
