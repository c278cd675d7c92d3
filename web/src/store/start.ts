import { api } from '../api/client';
import { toApiError, type ApiError } from '../api/errors';
import { hasBackend, isNativeApp } from '../backend/transport';
import { applyTheme, followSystemTheme, storedTheme, type ThemePref } from '../theme/theme';
import { appStore, applyBootstrap } from './appStore';
import { takeEarlyBootstrap } from './earlyBoot';
import { subscribeStoreEvents } from './events';
import { refreshViewCounts } from './reloads';

// Start of the main window and of its frame.

export interface PerfMarks {
  bootstrapFetchMs?: number;
  bootstrapRows?: number;
  jsStartMs?: number;
  coldLaunchMs?: number;
  bootstrapTotalMs?: number;
}

type PerfWindow = { __perf?: PerfMarks; __jsStart?: number };

const twoFrames = () =>
  new Promise<void>((ok) => {
    if (typeof requestAnimationFrame !== 'function') {
      setTimeout(ok, 32);
      return;
    }
    requestAnimationFrame(() => requestAnimationFrame(() => ok()));
  });

/**
 * Loads the snapshot into the store and lines the theme up with the setting. Resolves with the
 * failure (the root shows it) or null.
 */
export async function startMainWindow(): Promise<ApiError | null> {
  const w = (typeof window === 'undefined' ? {} : window) as PerfWindow;
  const early = takeEarlyBootstrap();
  const t0 = early?.at ?? performance.now();
  let snapshot;
  try {
    snapshot = await (early?.snapshot ?? api.bootstrap());
  } catch (e) {
    return toApiError(e);
  }
  const fetched = performance.now();
  applyBootstrap(snapshot);
  const perf: PerfMarks = (w.__perf = {
    bootstrapFetchMs: fetched - t0,
    bootstrapRows: snapshot.contacts?.length ?? 0,
    jsStartMs: w.__jsStart ?? 0,
  });
  void twoFrames().then(async () => {
    perf.bootstrapTotalMs = performance.now() - t0;
    if (isNativeApp()) {
      try {
        perf.coldLaunchMs = (await api.perfMark('interactive')) ?? undefined;
      } catch {
        // Timings are best effort.
      }
    }
  });
  // This edition's window has no translucent backdrop, so "vibrancy" is never set.
  const theme = (appStore.getState().settings.theme as ThemePref | undefined) ?? 'system';
  if (theme !== storedTheme()) applyTheme(theme, false);
  return null;
}

/** Follows the system appearance while the setting says "system"; returns the cleanup. */
export function followThemeSetting(): () => void {
  return followSystemTheme(() => appStore.getState().settings.theme ?? 'system');
}

/** Once per frame mount: counts, rule status, duplicate counts and the event subscriptions. */
export function startFrame(navigate: (route: string) => void): () => void {
  void refreshViewCounts();
  void api
    .ruleList()
    .then((rules) => appStore.setState({ rulesEnabled: (rules ?? []).some((r) => r.enabled) }))
    .catch(() => {});
  if (hasBackend()) {
    void api
      .duplicatesCounts()
      .then((d) => d && appStore.setState({ duplicateCounts: { contacts: d.contacts ?? 0, companies: d.companies ?? 0 } }))
      .catch(() => {});
  }
  return subscribeStoreEvents(navigate);
}
