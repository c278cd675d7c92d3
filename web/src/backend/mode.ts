// Which backend the page talks to, read once from the page address.

export type BackendMode = 'app' | 'http' | 'mock';

export const defaultBackendUrl = 'http://127.0.0.1:1430';

const loopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);

/**
 * The development backend base from `backendUrl`, or the default. Only a loopback origin
 * is taken: the address comes from a link, and every command (provider keys included) would
 * otherwise go to whatever host the link names.
 */
export function backendBaseFrom(raw: string | null): string {
  if (!raw) return defaultBackendUrl;
  let u: URL;
  try {
    u = new URL(raw);
  } catch {
    return defaultBackendUrl;
  }
  const originOnly = (u.pathname === '/' || u.pathname === '') && !u.search && !u.hash && !u.username && !u.password;
  if (u.protocol !== 'http:' || !loopbackHosts.has(u.hostname) || !u.port || !originOnly) {
    return defaultBackendUrl;
  }
  return `http://${u.hostname}:${u.port}`;
}

export interface ModeChoice {
  mode: BackendMode;
  baseUrl: string;
  /** The development backend's token (query key `token`), sent with every HTTP call. */
  token?: string;
}

/** The mode for a page address query ("?native=1", "?backend=http&backendUrl=…&token=…"). */
export function chooseMode(search: string): ModeChoice {
  const q = new URLSearchParams(search);
  const baseUrl = backendBaseFrom(q.get('backendUrl'));
  if (q.get('native') === '1') return { mode: 'app', baseUrl };
  if (q.get('backend') === 'http') return { mode: 'http', baseUrl, token: q.get('token') || undefined };
  return { mode: 'mock', baseUrl };
}

const choice: ModeChoice = chooseMode(typeof location === 'undefined' ? '' : location.search);

export function backendMode(): BackendMode {
  return choice.mode;
}
export function isNativeApp(): boolean {
  return choice.mode === 'app';
}
export function hasBackend(): boolean {
  return choice.mode !== 'mock';
}
