import { addDays, addMonths, startOfQuarter, startOfYear } from 'date-fns';
import { formatMoney } from '../format/money';
import type { ReportRow, ReportAnswer } from '../api/types';
export type { ReportRow, ReportAnswer };

// The catalogue of reports: how each backend answer is drawn, filtered, summed and named.

export type Format = 'money' | 'percent' | 'days' | 'count';

export interface ReportConfig {
  from: number | null;
  to: number | null;
  pipelineId: number | null;
  source: string | null;
  tagId: number | null;
  groupBy: string | null;
  metric?: string | null;
}

export interface Series {
  label: string;
  /** A value key; "{cur}" stands for the chosen currency. */
  key: string;
  color: string;
  lead?: 'largest' | 'last';
}

export interface Extra {
  label: string;
  key: string;
  format?: Format;
}

export interface ReportDef {
  name: string;
  title: string;
  description: string;
  groupBy: { value: string; label: string }[];
  format: Format;
  layout: 'columns' | 'rows';
  stacked?: boolean;
  series: Series[];
  extra: Extra[];
  dated: boolean;
}

const brand = 'var(--chart-1)';
const muted = (pct: number) => `color-mix(in oklab, var(--muted-foreground) ${pct}%, var(--background))`;

export const reportDefs: ReportDef[] = [
  {
    name: 'pipeline',
    title: 'Pipeline',
    description: 'Open deal value by stage or by expected close month, with the weighted value.',
    groupBy: [
      { value: 'stage', label: 'By stage' },
      { value: 'month', label: 'By close month' },
    ],
    format: 'money',
    layout: 'columns',
    series: [
      { label: 'Open', key: 'open:{cur}', color: muted(40) },
      { label: 'Weighted', key: 'weighted:{cur}', color: brand },
    ],
    extra: [{ label: 'Deals', key: 'count', format: 'count' }],
    dated: false,
  },
  {
    name: 'forecast',
    title: 'Forecast vs actual',
    description: 'The weighted forecast taken at the start of each month, against what was actually won.',
    groupBy: [],
    format: 'money',
    layout: 'columns',
    series: [
      { label: 'Forecast', key: 'forecast:{cur}', color: muted(40) },
      { label: 'Won', key: 'won:{cur}', color: brand },
    ],
    extra: [],
    dated: true,
  },
  {
    name: 'win_rate',
    title: 'Win rate',
    description: 'Won deals as a share of all closed deals.',
    groupBy: [
      { value: 'month', label: 'By month' },
      { value: 'source', label: 'By source' },
      { value: 'tag', label: 'By tag' },
    ],
    format: 'percent',
    layout: 'columns',
    series: [{ label: 'Win rate', key: 'rate', color: muted(40), lead: 'largest' }],
    extra: [
      { label: 'Won', key: 'won', format: 'count' },
      { label: 'Lost', key: 'lost', format: 'count' },
    ],
    dated: true,
  },
  {
    name: 'sales_cycle',
    title: 'Sales cycle',
    description: 'Days from a deal being created to being won, by contact source.',
    groupBy: [],
    format: 'days',
    layout: 'rows',
    series: [
      { label: 'Average', key: 'avgDays', color: brand },
      { label: 'Median', key: 'medianDays', color: muted(40) },
    ],
    extra: [{ label: 'Deals won', key: 'count', format: 'count' }],
    dated: true,
  },
  {
    name: 'stage_conversion',
    title: 'Stage conversion',
    description: 'How many deals reach each stage, and the share that moves on from the stage before.',
    groupBy: [],
    format: 'count',
    layout: 'rows',
    series: [{ label: 'Deals', key: 'count', color: muted(40), lead: 'last' }],
    extra: [{ label: 'From previous stage', key: 'conversion', format: 'percent' }],
    dated: true,
  },
  {
    name: 'lost_reasons',
    title: 'Lost reasons',
    description: 'Why deals were lost: how many, and how much they were worth.',
    groupBy: [
      { value: 'reason', label: 'By reason' },
      { value: 'month', label: 'By month' },
    ],
    format: 'count',
    layout: 'rows',
    series: [{ label: 'Deals lost', key: 'count', color: muted(40), lead: 'largest' }],
    extra: [{ label: 'Value', key: 'value:{cur}', format: 'money' }],
    dated: true,
  },
  {
    name: 'revenue_by_source',
    title: 'Revenue by source',
    description: 'Value won, by where the contact came from.',
    groupBy: [],
    format: 'money',
    layout: 'rows',
    series: [{ label: 'Won', key: 'won:{cur}', color: muted(40), lead: 'largest' }],
    extra: [{ label: 'Deals won', key: 'count', format: 'count' }],
    dated: true,
  },
  {
    name: 'mrr',
    title: 'Recurring revenue',
    description: 'Monthly recurring revenue at the end of each month, with what was added and lost. Yearly deals count a twelfth.',
    groupBy: [],
    format: 'money',
    layout: 'columns',
    series: [
      { label: 'MRR', key: 'mrr:{cur}', color: brand },
      { label: 'New', key: 'new:{cur}', color: muted(62) },
      { label: 'Churned', key: 'churned:{cur}', color: muted(24) },
    ],
    extra: [
      { label: 'ARR', key: 'arr:{cur}', format: 'money' },
      { label: 'Active retainers', key: 'count', format: 'count' },
    ],
    dated: true,
  },
  {
    name: 'activity',
    title: 'Activity',
    description: 'Calls, emails, meetings and notes logged each week.',
    groupBy: [],
    format: 'count',
    layout: 'columns',
    stacked: true,
    series: [
      // Four kinds stacked in one bar: greys of three strengths were too close to tell apart.
      { label: 'Calls', key: 'call', color: brand },
      { label: 'Emails', key: 'email', color: 'var(--chart-2)' },
      { label: 'Meetings', key: 'meeting', color: 'var(--chart-3)' },
      { label: 'Notes', key: 'note', color: 'var(--chart-4)' },
    ],
    extra: [],
    dated: true,
  },
];

export const reportGroups: { label: string; reports: string[] }[] = [
  { label: 'Deals', reports: ['pipeline', 'forecast', 'win_rate', 'sales_cycle', 'stage_conversion', 'lost_reasons'] },
  { label: 'Revenue', reports: ['revenue_by_source', 'mrr'] },
  { label: 'Work', reports: ['activity'] },
];

export function reportDef(name: string): ReportDef {
  return reportDefs.find((d) => d.name === name) ?? reportDefs[0]!;
}

export const valueKey = (key: string, cur: string): string => key.replace('{cur}', cur);

// ---- Date ranges ----

export type RangeName = 'last_30' | 'last_90' | 'this_quarter' | 'this_year' | 'last_12_months' | 'all';

export const ranges: { value: RangeName; label: string }[] = [
  { value: 'last_30', label: 'Last 30 days' },
  { value: 'last_90', label: 'Last 90 days' },
  { value: 'this_quarter', label: 'This quarter' },
  { value: 'this_year', label: 'This year' },
  { value: 'last_12_months', label: 'Last 12 months' },
  { value: 'all', label: 'All time' },
];

export const rangeLabel = (r: string): string => ranges.find((x) => x.value === r)?.label ?? 'Last 90 days';

/** The range's first and last instants; both null for all time. */
export function rangeDates(range: string, now: Date = new Date()): { from: Date | null; to: Date | null } {
  if (range === 'all') return { from: null, to: null };
  const to = new Date(now);
  to.setHours(23, 59, 59, 999);
  let from: Date;
  switch (range) {
    case 'last_30':
      from = addDays(now, -30);
      break;
    case 'this_quarter':
      from = startOfQuarter(now);
      break;
    case 'this_year':
      from = startOfYear(now);
      break;
    case 'last_12_months':
      from = addMonths(now, -12);
      break;
    default:
      from = addDays(now, -90);
  }
  return { from, to };
}

export function rangeSeconds(range: string | undefined, now: Date = new Date()): { from: number | null; to: number | null } {
  if (!range) return { from: null, to: null };
  const { from, to } = rangeDates(range, now);
  return { from: from && Math.floor(from.getTime() / 1000), to: to && Math.floor(to.getTime() / 1000) };
}

// ---- Value formats ----

const numberFmt = new Intl.NumberFormat(undefined, { maximumFractionDigits: 1 });
const countFmt = new Intl.NumberFormat(undefined, { maximumFractionDigits: 0 });
const symbols = new Map<string, string>();

function currencySymbol(cur: string): string {
  let s = symbols.get(cur);
  if (s === undefined) {
    try {
      const parts = new Intl.NumberFormat(undefined, { style: 'currency', currency: cur }).formatToParts(0);
      s = parts.find((p) => p.type === 'currency')?.value ?? cur;
    } catch {
      s = cur;
    }
    symbols.set(cur, s);
  }
  return s;
}

const oneDecimal = (n: number) => String(Math.round(n * 10) / 10);

/** Tables, headline figures and tooltips. Money values are cents. */
export function formatFull(v: number, format: Format, cur: string): string {
  switch (format) {
    case 'money':
      return formatMoney(Math.round(v / 100) * 100, cur);
    case 'percent':
      return `${numberFmt.format(v)}%`;
    case 'days':
      return `${numberFmt.format(v)} d`;
    default:
      return countFmt.format(v);
  }
}

/** Axis ticks. */
export function formatCompact(v: number, format: Format, cur: string): string {
  if (format === 'money') {
    const units = v / 100;
    const sign = units < 0 ? '-' : '';
    const a = Math.abs(units);
    return a >= 1000 ? `${sign}${currencySymbol(cur)}${oneDecimal(a / 1000)}k` : `${sign}${currencySymbol(cur)}${Math.round(a)}`;
  }
  if (format === 'percent') return `${oneDecimal(v)}%`;
  return oneDecimal(v);
}

// ---- Labels ----

const monthNames = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const yearMonth = /^(\d{4})-(\d{2})$/;
const weekOf = /^Week of (\d{4})-(\d{2})-(\d{2})$/;

export const isYearMonth = (s: string): boolean => {
  const m = yearMonth.exec(s);
  return !!m && Number(m[2]) >= 1 && Number(m[2]) <= 12;
};

/** "2025-03" reads "Mar 2025", "Week of 2025-03-24" "Week of Mar 24, 2025"; sources start with a capital letter. */
export function rowLabel(label: string, report: string, groupBy: string | null): string {
  const m = yearMonth.exec(label);
  if (m && isYearMonth(label)) return `${monthNames[Number(m[2]) - 1]} ${m[1]}`;
  const w = weekOf.exec(label);
  if (w && Number(w[2]) >= 1 && Number(w[2]) <= 12) return `Week of ${monthNames[Number(w[2]) - 1]} ${Number(w[3])}, ${w[1]}`;
  if ((groupBy === 'source' || report === 'sales_cycle' || report === 'revenue_by_source') && /^[a-z]/.test(label)) {
    return label[0]!.toUpperCase() + label.slice(1);
  }
  return label;
}

/** A row label as an axis tick: a week by its day alone ("Mar 24"). */
export const tickLabel = (label: string): string => label.replace(/^Week of (\w{3} \d{1,2}), \d{4}$/, '$1');

export const capitalise = (s: string): string => (s ? s[0]!.toUpperCase() + s.slice(1) : s);

// ---- Currency, lead bar, emptiness, headline figures ----

export function chooseCurrency(currencies: string[], chosen: string | null, settingsCurrency: string | undefined): string {
  if (chosen && currencies.includes(chosen)) return chosen;
  if (settingsCurrency && currencies.includes(settingsCurrency)) return settingsCurrency;
  return currencies[0] ?? settingsCurrency ?? 'USD';
}

const val = (r: ReportRow, key: string, cur: string): number => r.values[valueKey(key, cur)] ?? 0;

/** The index of the one brand-coloured bar of a series with a lead rule; -1 without one. */
export function leadIndex(rows: ReportRow[], series: Series, cur: string): number {
  if (!series.lead || rows.length === 0) return -1;
  if (series.lead === 'last' || rows.every((r) => isYearMonth(r.key))) return rows.length - 1;
  let best = 0;
  for (let i = 1; i < rows.length; i++) if (val(rows[i]!, series.key, cur) > val(rows[best]!, series.key, cur)) best = i;
  return best;
}

export function nothingToShow(rows: ReportRow[], def: ReportDef, cur: string): boolean {
  return rows.every((r) => def.series.every((s) => val(r, s.key, cur) === 0));
}

/** Rows the chart draws: rows-layout charts leave out all-zero rows unless none would remain. */
export function chartRows(rows: ReportRow[], def: ReportDef, cur: string): ReportRow[] {
  if (def.layout !== 'rows') return rows;
  const kept = rows.filter((r) => def.series.some((s) => val(r, s.key, cur) !== 0));
  return kept.length ? kept : rows;
}

export interface Figure {
  label: string;
  value: number;
  format: Format;
  lead?: boolean;
}

export function headlineFigures(def: ReportDef, rows: ReportRow[], cur: string, groupBy: string | null): Figure[] {
  if (groupBy === 'tag' || nothingToShow(rows, def, cur)) return [];
  const sum = (key: string) => rows.reduce((a, r) => a + val(r, key, cur), 0);
  switch (def.name) {
    case 'pipeline':
      return [
        { label: 'Open', value: sum('open:{cur}'), format: 'money' },
        { label: 'Weighted', value: sum('weighted:{cur}'), format: 'money', lead: true },
        { label: 'Deals', value: sum('count'), format: 'count' },
      ];
    case 'forecast':
      return [
        { label: 'Forecast', value: sum('forecast:{cur}'), format: 'money' },
        { label: 'Won', value: sum('won:{cur}'), format: 'money', lead: true },
      ];
    case 'win_rate': {
      const won = sum('won');
      const lost = sum('lost');
      if (won + lost <= 0) return [];
      return [
        { label: 'Win rate', value: Math.round((won / (won + lost)) * 1000) / 10, format: 'percent', lead: true },
        { label: 'Won', value: won, format: 'count' },
        { label: 'Lost', value: lost, format: 'count' },
      ];
    }
    case 'sales_cycle': {
      const all = rows.find((r) => r.key === 'all');
      return [{ label: 'Deals won', value: all ? val(all, 'count', cur) : sum('count'), format: 'count' }];
    }
    case 'lost_reasons':
      return [
        { label: 'Deals lost', value: sum('count'), format: 'count', lead: true },
        { label: 'Value', value: sum('value:{cur}'), format: 'money' },
      ];
    case 'revenue_by_source':
      return [
        { label: 'Won', value: sum('won:{cur}'), format: 'money', lead: true },
        { label: 'Deals won', value: sum('count'), format: 'count' },
      ];
    case 'mrr': {
      const last = rows[rows.length - 1];
      if (!last) return [];
      return [
        { label: 'MRR, latest month', value: val(last, 'mrr:{cur}', cur), format: 'money', lead: true },
        { label: 'ARR, latest month', value: val(last, 'arr:{cur}', cur), format: 'money' },
        { label: 'Active retainers', value: val(last, 'count', cur), format: 'count' },
      ];
    }
    case 'activity':
      return [{ label: 'Logged', value: sum('call') + sum('email') + sum('meeting') + sum('note'), format: 'count', lead: true }];
    default:
      return [];
  }
}

/** The highlighted series: the brand-coloured one, else the only one. */
export function highlightedSeries(def: ReportDef): string | null {
  if (def.series.length === 1) return def.series[0]!.key;
  return def.series.find((s) => s.color === brand)?.key ?? null;
}

export const nothingText = (def: ReportDef): string => (def.dated ? 'Nothing in this range. Try a longer date range or clear a filter' : 'No open deals match these filters');

// ---- Drill-down, export ----

export const dealsWord = (n: number): string => `${n} deal${n === 1 ? '' : 's'}`;

export function drillDescription(row: ReportRow): string {
  const n = row.dealIds.length;
  if (n === 0) return 'No deals behind this number';
  const count = row.values.count ?? 0;
  return count > n ? `${dealsWord(n)}, first ${n} of ${count}` : dealsWord(n);
}

export function exportFileName(title: string, ext: 'csv' | 'png', now: Date = new Date()): string {
  const slug = title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
  return `${slug}-${now.toISOString().slice(0, 10)}.${ext}`;
}

export const exportedRows = (n: number): string => `Exported ${n} row${n === 1 ? '' : 's'}`;

// ---- Preferences ----

export interface ReportPrefs {
  report: string;
  range: string;
  pipelineId: string;
  source: string;
  tagId: string;
  groupBy: Record<string, string>;
}

export const prefsKey = 'quorvane.reports';
export const defaultPrefs = (): ReportPrefs => ({ report: 'pipeline', range: 'last_90', pipelineId: 'all', source: 'all', tagId: 'all', groupBy: {} });

export function readPrefs(storage: Pick<Storage, 'getItem'> | undefined): ReportPrefs {
  const d = defaultPrefs();
  try {
    const raw = storage?.getItem(prefsKey);
    if (!raw) return d;
    const p = JSON.parse(raw) as Partial<ReportPrefs>;
    if (!p || typeof p !== 'object') return d;
    const str = (v: unknown, dflt: string) => (typeof v === 'string' ? v : typeof v === 'number' ? String(v) : dflt);
    return {
      report: reportDefs.some((r) => r.name === p.report) ? (p.report as string) : d.report,
      range: ranges.some((r) => r.value === p.range) ? (p.range as string) : d.range,
      pipelineId: str(p.pipelineId, d.pipelineId),
      source: str(p.source, d.source),
      tagId: str(p.tagId, d.tagId),
      groupBy: p.groupBy && typeof p.groupBy === 'object' ? { ...p.groupBy } : {},
    };
  } catch {
    return d;
  }
}

export function writePrefs(storage: Pick<Storage, 'setItem'> | undefined, p: ReportPrefs): void {
  try {
    storage?.setItem(prefsKey, JSON.stringify(p));
  } catch {
    // A full or blocked storage keeps the choice for this session only.
  }
}

export function chosenGroupBy(def: ReportDef, prefs: ReportPrefs): string | null {
  const g = prefs.groupBy[def.name];
  if (g && def.groupBy.some((o) => o.value === g)) return g;
  return def.groupBy[0]?.value ?? null;
}

export interface ConfigContext {
  now?: Date;
  pipelineIds: number[];
  sources: Set<string>;
  tagIds: Set<number>;
}

export function reportConfig(def: ReportDef, prefs: ReportPrefs, ctx: ConfigContext): ReportConfig {
  const range = def.dated ? rangeSeconds(prefs.range, ctx.now) : { from: null, to: null };
  const pid = Number(prefs.pipelineId);
  const tid = Number(prefs.tagId);
  return {
    from: range.from,
    to: range.to,
    pipelineId: prefs.pipelineId !== 'all' && ctx.pipelineIds.includes(pid) ? pid : null,
    source: prefs.source !== 'all' && ctx.sources.has(prefs.source) ? prefs.source : null,
    tagId: prefs.tagId !== 'all' && ctx.tagIds.has(tid) ? tid : null,
    groupBy: chosenGroupBy(def, prefs),
  };
}
