import { type ModeChoice, chooseMode } from './mode';
import type { ShellRuntime } from './shell';
import { loadShellRuntime } from './shell';

// The one way the interface reaches the backend: command calls, events and native helpers,
// carried by the window's bridge, the development server over HTTP, or nothing (mock).

export interface BackendEvent {
  event: string;
  payload: unknown;
}
export type EventHandler = (e: BackendEvent) => void;

export interface FileFilter {
  name: string;
  extensions: string[];
}

interface EventSourceLike {
  onmessage: ((e: MessageEvent<string>) => void) | null;
}

/**
 * File dialogs a browser test stands in with (browsers have none): read in http mode only and
 * set by nothing in the product.
 */
export interface TestDialogs {
  open?(options: { multiple: boolean; directory: boolean; filters: FileFilter[] }): string | string[] | null | Promise<string | string[] | null>;
  save?(options: { defaultPath: string; filters: FileFilter[] }): string | null | Promise<string | null>;
}

export interface TransportDeps {
  fetch: (url: string, init: { method: string; headers: Record<string, string>; body: string }) => Promise<{ text(): Promise<string> }>;
  eventSource: (url: string) => EventSourceLike;
  loadShell: () => Promise<ShellRuntime>;
  openTab: (url: string, noopener: boolean) => void;
  testDialogs?: () => TestDialogs | undefined;
}

/** Reads a reply envelope: `ok` (absent counts as null), or rejects with `err` unchanged. */
export function readEnvelope(text: string): unknown {
  const env = JSON.parse(text) as { ok?: unknown; err?: unknown } | null;
  if (env && typeof env === 'object') {
    if (env.err !== undefined && env.err !== null) throw env.err;
    return env.ok ?? null;
  }
  return null;
}

export function createTransport(choice: ModeChoice, deps: TransportDeps) {
  const { mode, baseUrl, token } = choice;
  // The backend refuses calls without its token: a header on commands, a query parameter where
  // the browser sends no custom header (the event stream, files shown in the page).
  const tokenQuery = token ? `token=${encodeURIComponent(token)}` : '';
  const local = new Map<string, Set<EventHandler>>();
  let stream: EventSourceLike | null = null;
  let shell: Promise<ShellRuntime> | null = null;

  const getShell = () => {
    if (!shell) {
      shell = deps.loadShell();
      // A failed load may be retried by a later call.
      shell.catch(() => {
        shell = null;
      });
    }
    return shell;
  };

  const dispatchLocal = (event: string, payload: unknown) => {
    const set = local.get(event);
    if (!set) return;
    for (const h of [...set]) h({ event, payload });
  };

  const openStream = () => {
    if (stream) return;
    stream = deps.eventSource(`${baseUrl}/events${tokenQuery ? `?${tokenQuery}` : ''}`);
    stream.onmessage = (m) => {
      let msg: BackendEvent;
      try {
        msg = JSON.parse(m.data) as BackendEvent;
      } catch {
        return;
      }
      if (msg && typeof msg.event === 'string') dispatchLocal(msg.event, msg.payload ?? null);
    };
  };

  async function callBackend(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const json = JSON.stringify(args ?? {});
    if (mode === 'mock') {
      throw { code: 'internal', message: `no backend for ${command}` };
    }
    if (mode === 'app') {
      const rt = await getShell();
      return readEnvelope(await rt.invoke(command, json));
    }
    const res = await deps.fetch(`${baseUrl}/invoke/${encodeURIComponent(command)}`, {
      method: 'POST',
      headers: token ? { 'Content-Type': 'application/json', 'X-Quorvane-Token': token } : { 'Content-Type': 'application/json' },
      body: json,
    });
    return readEnvelope(await res.text());
  }

  async function onEvent(event: string, handler: EventHandler): Promise<() => void> {
    if (mode === 'app') {
      const rt = await getShell();
      return rt.on(event, (payload) => handler({ event, payload }));
    }
    let set = local.get(event);
    if (!set) local.set(event, (set = new Set()));
    set.add(handler);
    if (mode === 'http') openStream();
    return () => {
      set.delete(handler);
    };
  }

  function emitEvent(event: string, payload: unknown): void {
    if (mode === 'app') {
      void getShell().then((rt) => rt.emit(event, payload));
      return;
    }
    dispatchLocal(event, payload);
  }

  async function pickFiles(opts: { multiple?: boolean; directory?: boolean; filters?: FileFilter[] } = {}): Promise<string | string[] | null> {
    const multiple = opts.multiple ?? false;
    if (mode !== 'app') {
      const test = mode === 'http' ? deps.testDialogs?.() : undefined;
      if (!test?.open) return null;
      const answer = await test.open({ multiple, directory: opts.directory ?? false, filters: opts.filters ?? [] });
      if (answer === null || answer === undefined || (Array.isArray(answer) && answer.length === 0)) return null;
      if (multiple) return Array.isArray(answer) ? answer : [answer];
      return Array.isArray(answer) ? answer[0] : answer;
    }
    const answer = (await callBackend('dialog_open', {
      multiple,
      directory: opts.directory ?? false,
      filters: opts.filters ?? [],
    })) as string[] | null;
    if (!answer || answer.length === 0) return null;
    return multiple ? answer : answer[0];
  }

  async function pickSavePath(opts: { defaultPath?: string; filters?: FileFilter[] } = {}): Promise<string | null> {
    if (mode !== 'app') {
      const test = mode === 'http' ? deps.testDialogs?.() : undefined;
      if (!test?.save) return null;
      return (await test.save({ defaultPath: opts.defaultPath ?? '', filters: opts.filters ?? [] })) ?? null;
    }
    return (await callBackend('dialog_save', {
      defaultPath: opts.defaultPath ?? '',
      filters: opts.filters ?? [],
    })) as string | null;
  }

  async function openUrl(url: string): Promise<void> {
    if (mode === 'app') {
      await callBackend('open_url', { url });
      return;
    }
    deps.openTab(url, false);
  }

  async function openPath(path: string): Promise<void> {
    if (mode === 'app') await callBackend('open_path', { path });
  }

  async function revealPath(path: string): Promise<void> {
    if (mode === 'app') await callBackend('reveal_path', { path });
  }

  function localFileUrl(path: string): string {
    const rel = `/localfile?path=${encodeURIComponent(path)}`;
    if (mode !== 'http') return rel;
    return baseUrl + rel + (tokenQuery ? `&${tokenQuery}` : '');
  }

  async function appVersion(): Promise<string> {
    return (await callBackend('app_version')) as string;
  }

  async function askNotificationPermission(): Promise<void> {
    if (mode === 'app') await callBackend('notification_permission');
  }

  function onFilesDropped(targetId: string, handler: (paths: string[]) => void): Promise<() => void> {
    return onEvent('files:dropped', ({ payload }) => {
      const p = payload as { paths?: string[]; targetId?: string } | null;
      if (p && p.targetId === targetId) handler(p.paths ?? []);
    });
  }

  return {
    mode,
    baseUrl,
    callBackend,
    onEvent,
    emitEvent,
    pickFiles,
    pickSavePath,
    openUrl,
    openPath,
    revealPath,
    localFileUrl,
    appVersion,
    askNotificationPermission,
    onFilesDropped,
    openTab: deps.openTab,
  };
}

export type Transport = ReturnType<typeof createTransport>;

const browserDeps: TransportDeps = {
  fetch: (url, init) => fetch(url, init),
  eventSource: (url) => new EventSource(url),
  loadShell: loadShellRuntime,
  openTab: (url, noopener) => {
    window.open(url, '_blank', noopener ? 'noopener' : undefined);
  },
  testDialogs: () => (globalThis as { __qvTestDialogs?: TestDialogs }).__qvTestDialogs,
};

const transport = createTransport(chooseMode(typeof location === 'undefined' ? '' : location.search), browserDeps);

export const callBackend = transport.callBackend;
export const onEvent = transport.onEvent;
export const emitEvent = transport.emitEvent;
export const pickFiles = transport.pickFiles;
export const pickSavePath = transport.pickSavePath;
export const openUrl = transport.openUrl;
export const openPath = transport.openPath;
export const revealPath = transport.revealPath;
export const localFileUrl = transport.localFileUrl;
export const appVersion = transport.appVersion;
export const askNotificationPermission = transport.askNotificationPermission;
export const onFilesDropped = transport.onFilesDropped;
export { backendMode, isNativeApp, hasBackend } from './mode';

/** The module-level transport, for openExternal. */
export function currentTransport(): Transport {
  return transport;
}
