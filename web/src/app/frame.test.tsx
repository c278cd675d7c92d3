// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { fakeApi } from '../store/testing';

const api = vi.hoisted(() => ({ current: null as unknown as Record<string, ReturnType<typeof vi.fn>> }));
const shown = vi.hoisted(() => [] as [unknown, string | undefined][]);
const version = vi.hoisted(() => ({ get: vi.fn(async () => '1.1.0') }));
vi.mock('../api/client', () => ({
  get api() {
    return api.current;
  },
}));
vi.mock('../api/errors', async (orig) => ({
  ...(await orig<typeof import('../api/errors')>()),
  showError: (e: unknown, fallback?: string) => shown.push([e, fallback]),
}));
vi.mock('../backend/transport', async (orig) => ({
  ...(await orig<typeof import('../backend/transport')>()),
  appVersion: () => version.get(),
}));

const { appStore, resetStore } = await import('../store/appStore');
const { UpdateStrip } = await import('./UpdateStrip');
const { WhatsNew } = await import('./WhatsNew');
const { ShortcutHelp } = await import('../actions/ShortcutHelp');
const { runAction } = await import('../actions/registry');
const { ConfirmDialog, confirmAction } = await import('../ui/confirm');
const { CountUp } = await import('../ui/motion');

beforeEach(() => {
  api.current = fakeApi();
  shown.length = 0;
  resetStore();
  localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('update strip', () => {
  it('shows on update:available; Dismiss hides it until the UTC date changes', async () => {
    const { MotionGlobalConfig } = await import('motion/react');
    MotionGlobalConfig.skipAnimations = true;
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(new Date('2026-03-10T23:58:00Z'));
    render(<UpdateStrip />);
    expect(screen.queryByText(/ready to install/)).toBeNull();
    act(() => appStore.setState({ update: { version: '1.1.0', notes: '' } }));
    expect(screen.getByText('Version 1.1.0 is ready to install')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByText('Version 1.1.0 is ready to install')).toBeNull());
    expect(localStorage.getItem('quorvane.banner.dismissed.update-1.1.0')).toBe('2026-03-10');
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.queryByText('Version 1.1.0 is ready to install')).toBeNull();
    act(() => vi.advanceTimersByTime(2 * 60_000)); // past midnight UTC
    expect(screen.getByText('Version 1.1.0 is ready to install')).toBeTruthy();
    MotionGlobalConfig.skipAnimations = false;
  });

  it('a failed install shows "Update failed" and the strip stays', async () => {
    api.current.updateInstall.mockRejectedValue(new Error('no network'));
    appStore.setState({ update: { version: '1.1.0', notes: '' } });
    render(<UpdateStrip />);
    fireEvent.click(screen.getByRole('button', { name: 'Install and relaunch' }));
    await waitFor(() => expect(shown).toHaveLength(1));
    expect(shown[0][1]).toBe('Update failed');
    expect(api.current.appRelaunch).not.toHaveBeenCalled();
    expect(screen.getByText('Version 1.1.0 is ready to install')).toBeTruthy();
  });
});

describe("what's new", () => {
  const log = '# C\n\n## 1.1.0\n\n- Faster board\n\n## 1.0.0\n\n- First\n';
  const load = (lastSeen?: string) => appStore.setState({ loaded: true, settings: lastSeen === undefined ? {} : { lastSeenVersion: lastSeen } });

  it('a first run stores the version without a dialog', async () => {
    load();
    render(<WhatsNew nativeApp text={log} />);
    await waitFor(() => expect(api.current.settingsSet).toHaveBeenCalledWith('lastSeenVersion', '1.1.0'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a newer version with a section opens once; closing stores the version', async () => {
    load('1.0.0');
    render(<WhatsNew nativeApp text={log} />);
    const dialog = await screen.findByRole('dialog', { name: 'What’s new in 1.1.0' });
    expect(within(dialog).getByText('Faster board')).toBeTruthy();
    expect(api.current.settingsSet).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(api.current.settingsSet).toHaveBeenCalledWith('lastSeenVersion', '1.1.0'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it.each([
    ['a version without a section', '1.0.0', async () => '1.0.5'],
    ['a failed version read', '1.0.0', async () => Promise.reject(new Error('x'))],
    ['outside the desktop window', '1.0.0', null],
  ])('%s opens nothing and stores nothing', async (_, last, read) => {
    load(last);
    if (read) version.get.mockImplementationOnce(read as () => Promise<string>);
    render(<WhatsNew nativeApp={read !== null} text={log} />);
    await new Promise((r) => setTimeout(r, 30));
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(api.current.settingsSet).not.toHaveBeenCalled();
  });
});

describe('shortcut help', () => {
  it('lists the sections and draws the capture shortcut as key caps', async () => {
    render(<ShortcutHelp />);
    act(() => runAction('help.shortcuts'));
    const dialog = await screen.findByRole('dialog', { name: 'Keyboard shortcuts' });
    expect(within(dialog).getByText('Every shortcut in the app')).toBeTruthy();
    const sections = within(dialog)
      .getAllByRole('region')
      .map((r) => r.getAttribute('aria-label'));
    expect(sections).toEqual(['Anywhere', 'Lists', 'Follow-ups', 'Leads', 'Pipeline', 'Records and quotes', 'Quick capture']);
    const row = within(dialog).getByText('Quick capture, from any app').closest('li')!;
    expect([...row.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['Ctrl', 'Alt', 'Space']);
    const settings = within(dialog).getByText('Settings').closest('li')!;
    expect([...settings.querySelectorAll('kbd')].map((k) => k.textContent)).toEqual(['Ctrl', ',']);
  });
});

describe('confirmAction', () => {
  it('a second request answers the first false; confirm is disabled once pressed', async () => {
    render(<ConfirmDialog />);
    let first: Promise<boolean>;
    act(() => void (first = confirmAction({ title: 'Delete Anna?' })));
    let second: Promise<boolean>;
    act(() => void (second = confirmAction({ title: 'Delete Bert?', confirmLabel: 'Remove' })));
    await expect(first!).resolves.toBe(false);
    const dialog = await screen.findByRole('alertdialog', { name: 'Delete Bert?' });
    const ok = within(dialog).getByRole('button', { name: 'Remove' });
    expect(document.activeElement?.textContent).toBe('Cancel');
    fireEvent.click(ok);
    await expect(second!).resolves.toBe(true);
  });

  it('Cancel answers false', async () => {
    render(<ConfirmDialog />);
    let p: Promise<boolean>;
    act(() => void (p = confirmAction({ title: 'Delete?' })));
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    await expect(p!).resolves.toBe(false);
  });
});

describe('count-up', () => {
  it('from 0 to 1,234 ends on "1,234"', async () => {
    const { rerender, container } = render(<CountUp value={0} />);
    expect(container.textContent).toBe('0');
    rerender(<CountUp value={1234} />);
    await waitFor(() => expect(container.textContent).toBe('1,234'), { timeout: 2000 });
  });
});
