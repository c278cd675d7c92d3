import { useEffect, useRef } from 'react';
import { openExternal } from '../backend/external';
import { docsUrl, shortcutLabel } from '../platform';
import { toggleTheme } from './records';
import { undoLast } from './undo';

// Named actions shared by the menu, the keyboard, the palette and the screens: the newest
// registered handler of an id runs.

export interface AppAction {
  id: string;
  label: string;
  shortcut?: string;
  group: 'Go to' | 'App' | 'Create';
}

const a = (id: string, label: string, group: AppAction['group'], key?: string): AppAction => (key ? { id, label, group, shortcut: shortcutLabel(key) } : { id, label, group });

export const appActions: AppAction[] = [
  a('go.today', 'Today', 'Go to', '1'),
  a('go.contacts', 'Contacts', 'Go to', '2'),
  a('go.companies', 'Companies', 'Go to', '3'),
  a('go.pipeline', 'Pipeline', 'Go to', '4'),
  a('go.followups', 'Follow-ups', 'Go to', '5'),
  a('go.leads', 'Leads', 'Go to', '6'),
  a('go.reports', 'Reports', 'Go to', '7'),
  a('go.dashboards', 'Dashboards', 'Go to', '8'),
  a('go.deals', 'Deals list', 'Go to'),
  a('go.assistant', 'Assistant', 'Go to', '9'),
  a('assistant.panel', 'Assistant panel', 'App', 'J'),
  a('go.settings', 'Settings', 'Go to', ','),
  a('new.contact', 'New contact', 'Create'),
  a('new.deal', 'New deal', 'Create'),
  a('new.followup', 'New follow-up', 'Create'),
  a('export', 'Export CSV…', 'App'),
  a('import', 'Import CSV…', 'App'),
  a('theme.toggle', 'Toggle theme', 'App'),
  a('backup.now', 'Back up now', 'App'),
  a('sidebar.toggle', 'Toggle sidebar', 'App', '\\'),
  a('help.shortcuts', 'Keyboard shortcuts', 'App'),
  a('go.cleanup', 'Find duplicates (Data cleanup)', 'App'),
  a('pipeline.new', 'New pipeline…', 'Create'),
  a('help.docs', 'Help and docs', 'App'),
];

/** Keys that run an action with the command key alone. */
export const commandKeys: Record<string, string> = {
  '1': 'go.today',
  '2': 'go.contacts',
  '3': 'go.companies',
  '4': 'go.pipeline',
  '5': 'go.followups',
  '6': 'go.leads',
  '7': 'go.reports',
  '8': 'go.dashboards',
  '9': 'go.assistant',
  j: 'assistant.panel',
  ',': 'go.settings',
  k: 'palette',
  n: 'new',
  f: 'search',
  '\\': 'sidebar.toggle',
  z: 'undo',
};

type Handler = () => unknown;
const handlers = new Map<string, Handler[]>();

/** Registers a handler; the returned function removes exactly that one. */
export function registerAction(id: string, handler: Handler): () => void {
  const entry: Handler = () => handler();
  let list = handlers.get(id);
  if (!list) handlers.set(id, (list = []));
  list.push(entry);
  return () => {
    const l = handlers.get(id);
    if (!l) return;
    const i = l.lastIndexOf(entry);
    if (i !== -1) l.splice(i, 1);
  };
}

export function runAction(id: string): void {
  const list = handlers.get(id);
  const h = list?.[list.length - 1];
  if (h) {
    void h();
    return;
  }
  if (id === 'undo') void undoLast();
  else if (id === 'theme.toggle') void toggleTheme();
  else if (id === 'help.docs') void openExternal(docsUrl);
}

/** Registers a handler while the component is mounted; the latest render's function runs. */
export function useAction(id: string, handler: Handler): void {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => registerAction(id, () => ref.current()), [id]);
}

/**
 * The frame's "new" handlers: go to the screen that creates such records and, 60 ms later,
 * run the action again so that the screen's own handler takes it. Already on that screen the
 * screen has no handler of its own, so nothing is handed on.
 */
export function handOn(id: string, route: string, navigate: (route: string) => void, currentPath: () => string, run: (id: string) => void = runAction): void {
  if (currentPath() === route) return;
  navigate(route);
  setTimeout(() => {
    if (currentPath() === route) run(id);
  }, 60);
}
