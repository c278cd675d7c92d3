import { lazy, Suspense, useRef, type ComponentType } from 'react';
import { useStore } from 'zustand';
import { assistantStore } from '../assistant/assistantStore';
import { useApp } from '../store/appStore';

// The screens and panels outside the first screen, each in a script of its own, fetched when
// first shown (and ahead of that once the first screen has painted, see `preloadScreens`).

const loaders = {
  reports: () => import('../reports/ReportsScreen'),
  dashboards: () => import('../dashboards/DashboardsScreen'),
  settings: () => import('../settings/SettingsPage'),
  assistantPage: () => import('../assistant/AssistantPage'),
  assistantPanel: () => import('../assistant/AssistantPanel'),
  importWizard: () => import('../import-export/ImportWizard'),
};

function named<M, K extends keyof M>(load: () => Promise<M>, name: K) {
  return lazy(async () => ({ default: (await load())[name] as ComponentType }));
}

export const ReportsScreen = named(loaders.reports, 'ReportsScreen');
export const DashboardsScreen = named(loaders.dashboards, 'DashboardsScreen');
export const SettingsScreen = named(loaders.settings, 'SettingsScreen');
export const AssistantPage = named(loaders.assistantPage, 'AssistantPage');
const AssistantPanelLazy = named(loaders.assistantPanel, 'AssistantPanel');
const ImportWizardLazy = named(loaders.importWizard, 'ImportWizard');

/** The assistant's side panel: its script is fetched the first time it opens. */
export function AssistantPanel() {
  const open = useStore(assistantStore, (s) => s.panelOpen);
  const seen = useSeen(open);
  if (!seen) return null;
  return (
    <Suspense fallback={null}>
      <AssistantPanelLazy />
    </Suspense>
  );
}

/** The import wizard: its script is fetched the first time it opens. */
export function ImportWizard() {
  const open = useApp((s) => s.importOpen);
  const seen = useSeen(open);
  if (!seen) return null;
  return (
    <Suspense fallback={null}>
      <ImportWizardLazy />
    </Suspense>
  );
}

// True from the first time `open` was true on: once mounted the component stays, so its own
// closing animation runs.
function useSeen(open: boolean): boolean {
  const seen = useRef(false);
  if (open) seen.current = true;
  return seen.current;
}

/** Shown in the content area while a screen's script is on its way. */
export function ScreenLoading() {
  return (
    <div role="status" aria-label="Loading" className="flex h-full items-center justify-center">
      <span className="h-1 w-24 overflow-hidden rounded-full bg-muted">
        <span className="block h-full w-1/3 animate-pulse rounded-full bg-brand" />
      </span>
    </div>
  );
}

/** Fetches the other screens' scripts while the window is idle, so opening one is quick. */
export function preloadScreens(): void {
  const run = () => {
    for (const load of Object.values(loaders)) void load().catch(() => undefined);
  };
  const idle = (globalThis as { requestIdleCallback?: (fn: () => void, o?: { timeout: number }) => void }).requestIdleCallback;
  if (idle) idle(run, { timeout: 3000 });
  else setTimeout(run, 1500);
}
