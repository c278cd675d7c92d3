import { describe, expect, it } from 'vitest';
import {
  chooseCurrency,
  drillDescription,
  exportFileName,
  formatCompact,
  formatFull,
  headlineFigures,
  leadIndex,
  nothingToShow,
  rangeDates,
  readPrefs,
  reportConfig,
  reportDef,
  rowLabel,
  tickLabel,
  type ReportRow,
} from './reports';

// Runs with TZ=Europe/Berlin (package.json), so local and UTC days differ.

const row = (key: string, values: Record<string, number>, dealIds: number[] = []): ReportRow => ({ key, label: key, values, dealIds });

describe('date ranges', () => {
  const now = new Date(2025, 4, 14, 10, 30); // 14 May 2025, local
  it.each([
    ['this_quarter', new Date(2025, 3, 1)],
    ['this_year', new Date(2025, 0, 1)],
    ['last_12_months', new Date(2024, 4, 14, 10, 30)],
    ['last_30', new Date(2025, 3, 14, 10, 30)],
    ['last_90', new Date(2025, 1, 13, 10, 30)],
  ])('%s starts at the local start', (range, from) => {
    const r = rangeDates(range, now);
    expect(r.from?.getTime()).toBe(from.getTime());
    expect(r.to?.getTime()).toBe(new Date(2025, 4, 14, 23, 59, 59, 999).getTime());
  });
  it('all time sends nulls', () => expect(rangeDates('all', now)).toEqual({ from: null, to: null }));
});

describe('value formats', () => {
  it.each([
    [123456, 'money', '$1,235', '$1.2k'],
    [95000, 'money', '$950', '$950'],
    [150000, 'money', '$1,500', '$1.5k'],
    [1200000, 'money', '$12,000', '$12k'],
    [75, 'percent', '75%', '75%'],
    [66.66667, 'percent', '66.7%', '66.7%'],
    [3.5, 'days', '3.5 d', '3.5'],
    [12345, 'count', '12,345', '12345'],
  ] as const)('%d as %s reads %s, compact %s', (v, f, full, compact) => {
    expect(formatFull(v, f, 'USD')).toBe(full);
    expect(formatCompact(v, f, 'USD')).toBe(compact);
  });
});

describe('row labels', () => {
  it.each([
    ['2025-03', 'pipeline', 'month', 'Mar 2025'],
    ['2024-12', 'win_rate', 'month', 'Dec 2024'],
    ['podcast', 'win_rate', 'source', 'Podcast'],
    ['podcast', 'revenue_by_source', null, 'Podcast'],
    ['podcast', 'win_rate', 'tag', 'podcast'],
    ['2025-13', 'pipeline', 'month', '2025-13'],
    ['Week of 2026-09-28', 'activity', null, 'Week of Sep 28, 2026'],
    ['Week of 2026-03-02', 'activity', null, 'Week of Mar 2, 2026'],
  ])('%s in %s by %s reads %s', (label, report, groupBy, want) => expect(rowLabel(label, report, groupBy)).toBe(want));

  it('a week on the axis reads by its day alone; other labels stay whole', () => {
    expect(tickLabel('Week of Sep 28, 2026')).toBe('Sep 28');
    expect(tickLabel('Sales ▸ Lead')).toBe('Sales ▸ Lead');
  });

  it('the activity series have colours of their own', () => {
    const colors = reportDef('activity')!.series.map((s) => s.color);
    expect(new Set(colors).size).toBe(4);
    // No two greys of the muted foreground.
    expect(colors.filter((c) => c.includes('--muted-foreground')).length).toBeLessThanOrEqual(1);
  });
});

describe('the lead bar', () => {
  const largest = reportDef('win_rate').series[0]!;
  it('is the last of year-month rows, else the first largest', () => {
    expect(leadIndex([row('2025-01', { rate: 90 }), row('2025-02', { rate: 10 })], largest, 'USD')).toBe(1);
    expect(leadIndex([row('a', { rate: 10 }), row('b', { rate: 90 }), row('c', { rate: 90 })], largest, 'USD')).toBe(1);
    expect(leadIndex([row('a', { count: 9 }), row('b', { count: 1 })], reportDef('stage_conversion').series[0]!, 'USD')).toBe(1);
    expect(leadIndex([row('a', { 'open:USD': 5 })], reportDef('pipeline').series[0]!, 'USD')).toBe(-1);
  });
});

describe('nothing to show and headline figures', () => {
  const pipeline = reportDef('pipeline');
  it('counts only the chosen currency', () => {
    const rows = [row('s1', { 'open:EUR': 500, count: 1 })];
    expect(nothingToShow(rows, pipeline, 'USD')).toBe(true);
    expect(nothingToShow(rows, pipeline, 'EUR')).toBe(false);
    expect(headlineFigures(pipeline, rows, 'USD', 'stage')).toEqual([]);
  });
  it('sums the pipeline with Weighted as the lead', () => {
    const rows = [row('a', { 'open:USD': 1000, 'weighted:USD': 100, count: 2 }), row('b', { 'open:USD': 3000, 'weighted:USD': 1500, count: 1 })];
    expect(headlineFigures(pipeline, rows, 'USD', 'stage')).toEqual([
      { label: 'Open', value: 4000, format: 'money' },
      { label: 'Weighted', value: 1600, format: 'money', lead: true },
      { label: 'Deals', value: 3, format: 'count' },
    ]);
    expect(headlineFigures(pipeline, rows, 'USD', 'tag')).toEqual([]);
  });
  it('gives the win rate only with closed deals', () => {
    const wr = reportDef('win_rate');
    const figs = headlineFigures(wr, [row('2025-01', { won: 2, lost: 1, rate: 66.7 }), row('2025-02', { won: 1, lost: 0, rate: 100 })], 'USD', 'month');
    expect(formatFull(figs[0]!.value, figs[0]!.format, 'USD')).toBe('75%');
    expect(figs[0]!.lead).toBe(true);
    expect(headlineFigures(wr, [row('2025-01', { won: 0, lost: 0, rate: 0 })], 'USD', 'month')).toEqual([]);
  });
});

describe('currency, drill-down text, file name', () => {
  it('chooses the filter, then the settings, then the first listed', () => {
    expect(chooseCurrency(['EUR', 'USD'], null, 'USD')).toBe('USD');
    expect(chooseCurrency(['EUR', 'USD'], 'EUR', 'USD')).toBe('EUR');
    expect(chooseCurrency(['EUR', 'GBP'], 'JPY', 'USD')).toBe('EUR');
  });
  it.each([
    [2, 2, '2 deals'],
    [1, 1, '1 deal'],
    [500, 600, '500 deals, first 500 of 600'],
    [0, 0, 'No deals behind this number'],
  ])('%d ids of %d read %s', (n, count, want) =>
    expect(drillDescription({ key: 'k', label: 'k', values: { count }, dealIds: Array.from({ length: n }, (_, i) => i + 1) })).toBe(want),
  );
  it('names the export after the title and the UTC day', () => {
    // 00:30 in Berlin on 2 March is still 1 March in UTC.
    expect(exportFileName('Forecast vs actual', 'csv', new Date(2025, 2, 2, 0, 30))).toBe('forecast-vs-actual-2025-03-01.csv');
    expect(exportFileName('  Win rate!', 'png', new Date(Date.UTC(2025, 0, 5)))).toBe('win-rate-2025-01-05.png');
  });
});

describe('preferences and configuration', () => {
  const store = (v: string | null) => ({ getItem: () => v });
  it('merges stored choices over the defaults and survives bad storage', () => {
    expect(readPrefs(store('{not json')).report).toBe('pipeline');
    expect(readPrefs(store(JSON.stringify({ report: 'nope', range: 'all', groupBy: { pipeline: 'month' } })))).toMatchObject({
      report: 'pipeline',
      range: 'all',
      pipelineId: 'all',
      groupBy: { pipeline: 'month' },
    });
  });
  it('drops a stored pipeline, source or tag that no longer exists', () => {
    const prefs = { ...readPrefs(store(null)), pipelineId: '9', source: 'podcast', tagId: '4' };
    const ctx = { pipelineIds: [1, 2], sources: new Set(['web']), tagIds: new Set([3]) };
    expect(reportConfig(reportDef('pipeline'), prefs, ctx)).toEqual({ from: null, to: null, pipelineId: null, source: null, tagId: null, groupBy: 'stage' });
    const kept = reportConfig(reportDef('win_rate'), { ...prefs, pipelineId: '2', source: 'web', tagId: '3', range: 'all' }, ctx);
    expect(kept).toMatchObject({ pipelineId: 2, source: 'web', tagId: 3, groupBy: 'month', from: null });
  });
});
