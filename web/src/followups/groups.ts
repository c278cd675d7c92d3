import { endOfDay } from 'date-fns';
import type { Followup } from '../api/types';

// The follow-ups list's groups, worked out from the store's follow-ups and a moment.

export type GroupKey = 'overdue' | 'today' | 'upcoming' | 'done';

export interface Group {
  key: GroupKey;
  label: string;
  rows: Followup[];
}

export const groupLabels: Record<GroupKey, string> = { overdue: 'Overdue', today: 'Today', upcoming: 'Upcoming', done: 'Done' };
const order: GroupKey[] = ['overdue', 'today', 'upcoming', 'done'];

/** How long done follow-ups stay listed: 30 days. */
export const doneWindow = 2_592_000;

/** The groups that have members, in list order; done ones older than 30 days are left out. */
export function groupFollowups(list: Iterable<Followup>, now: Date): Group[] {
  const t = now.getTime() / 1000;
  const dayEnd = endOfDay(now).getTime() / 1000;
  const by: Record<GroupKey, Followup[]> = { overdue: [], today: [], upcoming: [], done: [] };
  for (const f of list) {
    if (f.doneAt != null) {
      if (t - f.doneAt <= doneWindow) by.done.push(f);
    } else if (f.dueAt < t) by.overdue.push(f);
    else if (f.dueAt <= dayEnd) by.today.push(f);
    else by.upcoming.push(f);
  }
  const byDue = (a: Followup, b: Followup) => a.dueAt - b.dueAt || a.id - b.id;
  by.overdue.sort(byDue);
  by.today.sort(byDue);
  by.upcoming.sort(byDue);
  by.done.sort((a, b) => b.doneAt! - a.doneAt! || b.id - a.id);
  return order.filter((k) => by[k].length > 0).map((k) => ({ key: k, label: groupLabels[k], rows: by[k] }));
}

/** The header's subtitle: "3 open, 1 overdue"; empty when nothing is open. */
export function openSummary(groups: Group[]): string {
  let open = 0;
  let overdue = 0;
  for (const g of groups) {
    if (g.key !== 'done') open += g.rows.length;
    if (g.key === 'overdue') overdue = g.rows.length;
  }
  if (open === 0) return '';
  return overdue > 0 ? `${open} open, ${overdue} overdue` : `${open} open`;
}
