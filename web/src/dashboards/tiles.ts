import { rangeSeconds, reportDef, type Format, type ReportConfig } from '../reports/reports';
import type { Place } from './grid';
import type { Tile, Dashboard } from '../api/types';
export type { Tile, Dashboard };

// Dashboards as stored, the tiles' metrics and the request each tile sends.

export type EditTile = Tile & Place;

export const metrics: { metric: string; title: string; format: Format }[] = [
  { metric: 'open_pipeline', title: 'Open pipeline', format: 'money' },
  { metric: 'weighted_forecast', title: 'Weighted forecast', format: 'money' },
  { metric: 'win_rate_quarter', title: 'Win rate this quarter', format: 'percent' },
  { metric: 'closing_30', title: 'Closing in 30 days', format: 'money' },
  { metric: 'overdue_followups', title: 'Overdue follow-ups', format: 'count' },
  { metric: 'mrr', title: 'MRR', format: 'money' },
  { metric: 'arr', title: 'ARR', format: 'money' },
  { metric: 'new_mrr', title: 'New MRR this month', format: 'money' },
  { metric: 'churned_mrr', title: 'Churned MRR this month', format: 'money' },
  { metric: 'retainers', title: 'Active retainers', format: 'count' },
];

export const metricDef = (m: unknown) => metrics.find((x) => x.metric === m) ?? metrics[0]!;

export const dashboardKey = 'quorvane.dashboard';

/** The stored choice when it names a dashboard, else the first. */
export function chooseDashboard(list: Dashboard[], stored: string | null): Dashboard | undefined {
  const id = Number(stored);
  return list.find((d) => stored !== null && d.id === id) ?? list[0];
}

export const str = (v: unknown): string | undefined => (typeof v === 'string' && v ? v : undefined);

export function tileTitle(t: Pick<Tile, 'report' | 'config'>): string {
  return str(t.config.title) ?? (t.report === 'kpi' ? metricDef(t.config.metric).title : reportDef(t.report).title);
}

/** What a tile sends: its config with the instants of its range (both null without one). */
export function tileRequest(t: Pick<Tile, 'report' | 'config'>, now: Date = new Date()): { report: string; config: ReportConfig & Record<string, unknown> } {
  const { from, to } = rangeSeconds(str(t.config.range), now);
  return { report: t.report, config: { ...(t.config as object), from, to } as ReportConfig & Record<string, unknown> };
}

export const withKeys = (tiles: Tile[]): EditTile[] => tiles.map((t) => ({ ...t, key: `t${t.id}` }));

/** Tiles as saved: local keys dropped. */
export const withoutKeys = (tiles: EditTile[]): Tile[] =>
  tiles.map(({ key: _key, ...t }) => {
    void _key;
    return t;
  });

const shortDay = new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric' });
export const oldestDueLabel = (s: number): string => `Oldest due ${shortDay.format(new Date(s * 1000))}`;
