import type { ContactSummary, Followup, SavedView } from '../api/types';
import { shortcutLabel } from '../platform';

// The frame's routes, sidebar entries and badge counts.

export interface SidebarEntry {
  label: string;
  route: string;
  shortcut: string;
  pinnedEntity?: 'contact' | 'company' | 'deal';
}

export const sidebarEntries: SidebarEntry[] = [
  { label: 'Today', route: '/today', shortcut: shortcutLabel('1') },
  { label: 'Contacts', route: '/contacts', shortcut: shortcutLabel('2'), pinnedEntity: 'contact' },
  { label: 'Companies', route: '/companies', shortcut: shortcutLabel('3'), pinnedEntity: 'company' },
  { label: 'Pipeline', route: '/pipeline', shortcut: shortcutLabel('4'), pinnedEntity: 'deal' },
  { label: 'Follow-ups', route: '/followups', shortcut: shortcutLabel('5') },
  { label: 'Leads', route: '/leads', shortcut: shortcutLabel('6') },
  { label: 'Reports', route: '/reports', shortcut: shortcutLabel('7') },
  { label: 'Dashboards', route: '/dashboards', shortcut: shortcutLabel('8') },
  { label: 'Assistant', route: '/assistant', shortcut: shortcutLabel('9') },
];

export const settingsEntry: SidebarEntry = { label: 'Settings', route: '/settings', shortcut: shortcutLabel(',') };

/** Routes of the "Go to" actions. */
export const goRoutes: Record<string, string> = {
  'go.today': '/today',
  'go.contacts': '/contacts',
  'go.companies': '/companies',
  'go.pipeline': '/pipeline',
  'go.followups': '/followups',
  'go.leads': '/leads',
  'go.reports': '/reports',
  'go.dashboards': '/dashboards',
  'go.deals': '/deals',
  'go.assistant': '/assistant',
  'go.settings': '/settings',
  'go.cleanup': '/settings#cleanup',
  'pipeline.new': '/settings#pipelines',
};

/** What keys the screen transition: a list and its records share one key. */
export function screenKey(pathname: string): string {
  return pathname.split('/').filter(Boolean)[0] ?? 'today';
}

export function entryActive(pathname: string, search: string, route: string): boolean {
  return (pathname === route || pathname.startsWith(`${route}/`)) && !new URLSearchParams(search).has('view');
}

export function viewRoute(v: SavedView): string {
  if (v.entity === 'deal') return `${v.layout === 'board' ? '/pipeline' : '/deals'}?view=${v.id}`;
  return `${v.entity === 'company' ? '/companies' : '/contacts'}?view=${v.id}`;
}

const hasRules = (v: SavedView) => (Array.isArray(v.filters) && v.filters.length > 0) || (Array.isArray(v.sort) && v.sort.length > 0);

export function pinnedViews(views: SavedView[], entity: string): SavedView[] {
  return views.filter((v) => v.entity === entity && v.pinned && hasRules(v)).sort((a, b) => (a.position ?? 0) - (b.position ?? 0) || a.id - b.id);
}

export function pinnedViewActive(v: SavedView, pathname: string, search: string): boolean {
  const view = new URLSearchParams(search).get('view');
  return view === String(v.id) && viewRoute(v).startsWith(pathname);
}

export function dueFollowups(followups: Iterable<Followup>, now: number): number {
  let n = 0;
  for (const f of followups) if (!f.doneAt && f.dueAt <= now) n++;
  return n;
}

/**
 * The leads the inbox shows: contacts whose lifecycle is lead, less those snoozed by a follow-up
 * that is still open and not yet due.
 */
export function leadCount(contacts: ContactSummary[], followups: Iterable<Followup>, now: number): number {
  return leadsAt(leadSnoozes(contacts, followups), now);
}

/**
 * Per lead, the due time of its last open follow-up (-Infinity without one), ascending. A lead
 * is snoozed while that time is still to come, so the count at any moment is one search: the
 * badge's clock ticks without walking every contact again.
 */
export function leadSnoozes(contacts: ContactSummary[], followups: Iterable<Followup>): Float64Array {
  const last = new Map<number, number>();
  for (const f of followups) {
    if (f.contactId == null || f.doneAt) continue;
    const t = last.get(f.contactId);
    if (t === undefined || f.dueAt > t) last.set(f.contactId, f.dueAt);
  }
  const out: number[] = [];
  for (const c of contacts) if (c.lifecycle === 'lead') out.push(last.get(c.id) ?? -Infinity);
  return Float64Array.from(out).sort();
}

/** The leads of `leadSnoozes` not snoozed at `now`: those whose last open follow-up is due by then. */
export function leadsAt(snoozes: Float64Array, now: number): number {
  let lo = 0;
  let hi = snoozes.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (snoozes[mid] <= now) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function settingsTooltip(dups: { contacts: number; companies: number }): string {
  const n = dups.contacts + dups.companies;
  return n > 0 ? `Settings · ${n} possible duplicates` : `Settings (${settingsEntry.shortcut})`;
}
