import { memo, useMemo, type Ref } from 'react';
import { Bar, BarChart, CartesianGrid, Cell, LabelList, ResponsiveContainer, Tooltip, XAxis, YAxis } from 'recharts';
import { chartRows, formatCompact, formatFull, leadIndex, rowLabel, tickLabel, valueKey, type ReportDef, type ReportRow } from './reports';

// The bar chart of a report, shared by the reports screen and the dashboard tiles.

const brand = 'var(--chart-1)';
const columnsHeight = 300;

interface Datum {
  row: ReportRow;
  label: string;
  [series: `s${number}`]: number;
}

export interface ChartProps {
  def: ReportDef;
  rows: ReportRow[];
  cur: string;
  groupBy: string | null;
  compact?: boolean;
  onBarClick?: (row: ReportRow) => void;
  /** Called when the bars' entry animation has ended (the PNG export waits for it). */
  onDrawn?: () => void;
  containerRef?: Ref<HTMLDivElement>;
}

export function Legend({ def }: { def: ReportDef }) {
  if (def.series.length < 2) return null;
  return (
    <ul aria-label="Legend" className="flex flex-wrap gap-3 text-xs text-muted-foreground">
      {def.series.map((s) => (
        <li key={s.key} className="flex items-center gap-1.5">
          <span aria-hidden className="inline-block h-2.5 w-2.5 rounded-sm" style={{ background: s.color }} />
          {s.label}
        </li>
      ))}
    </ul>
  );
}

export const ReportChart = memo(function ReportChart({ def, rows, cur, groupBy, compact, onBarClick, onDrawn, containerRef }: ChartProps) {
  const shown = useMemo(() => chartRows(rows, def, cur), [rows, def, cur]);
  const data = useMemo<Datum[]>(
    () =>
      shown.map((r) => {
        const d: Datum = { row: r, label: rowLabel(r.label, def.name, groupBy) };
        def.series.forEach((s, i) => (d[`s${i}`] = r.values[valueKey(s.key, cur)] ?? 0));
        return d;
      }),
    [shown, def, cur, groupBy],
  );
  const rowsLayout = def.layout === 'rows';
  const height = compact ? '100%' : rowsLayout ? Math.max(240, 40 * data.length) : columnsHeight;
  const maxBar = compact ? 20 : rowsLayout ? 24 : 40;
  const lastSeries = def.series.length - 1;
  const tick = { fontSize: 11, fill: 'var(--muted-foreground)' };
  const valueAxis = { tick, allowDecimals: def.format !== 'count', tickFormatter: (v: number) => formatCompact(v, def.format, cur), axisLine: false, tickLine: false };
  const showValues = compact && rowsLayout && def.series.length === 1;
  // Every category keeps its label (recharts drops those that would overlap); many of them are
  // slanted to fit. Only very long runs (a year of weeks) leave labels out.
  const everyLabel = data.length <= 24;
  const slanted = !compact && data.length > 6;

  return (
    <div ref={containerRef} className="report-chart w-full" style={{ height }} data-testid="report-chart">
      <ResponsiveContainer width="100%" height="100%">
        <BarChart
          data={data}
          layout={rowsLayout ? 'vertical' : 'horizontal'}
          barCategoryGap={rowsLayout ? '28%' : '24%'}
          margin={{ top: 8, right: showValues || def.name === 'stage_conversion' ? 48 : 8, bottom: 0, left: 0 }}
        >
          <CartesianGrid vertical={rowsLayout} horizontal={!rowsLayout} stroke="var(--border)" strokeDasharray="3 3" />
          {rowsLayout ? (
            <>
              <XAxis type="number" {...valueAxis} />
              <YAxis type="category" dataKey="label" width={compact ? 84 : 128} tick={tick} axisLine={false} tickLine={false} />
            </>
          ) : (
            <>
              <XAxis
                dataKey="label"
                tick={tick}
                tickFormatter={tickLabel}
                axisLine={false}
                tickLine={false}
                interval={everyLabel ? 0 : 'preserveStartEnd'}
                {...(slanted ? { angle: -35, textAnchor: 'end', height: 72 } : {})}
              />
              <YAxis {...valueAxis} width={56} />
            </>
          )}
          <Tooltip
            cursor={{ fill: 'var(--accent)', opacity: 0.5 }}
            content={({ active, payload, label }) =>
              active && payload?.length ? (
                <div className="rounded-md border border-border bg-popover px-2.5 py-1.5 text-xs shadow-md">
                  <div className="mb-0.5 font-medium">{label}</div>
                  {def.series.map((s, i) => (
                    <div key={s.key} className="flex justify-between gap-4">
                      <span className="text-muted-foreground">{s.label}</span>
                      <span className="tabular-nums">{formatFull((payload[0]!.payload as Datum)[`s${i}`] ?? 0, def.format, cur)}</span>
                    </div>
                  ))}
                </div>
              ) : null
            }
          />
          {def.series.map((s, i) => {
            const top = !def.stacked || i === lastSeries;
            const r = 4;
            const radius: [number, number, number, number] = !top ? [0, 0, 0, 0] : rowsLayout ? [0, r, r, 0] : [r, r, 0, 0];
            const lead = leadIndex(shown, s, cur);
            return (
              <Bar
                key={s.key}
                dataKey={`s${i}`}
                name={s.label}
                fill={s.color}
                radius={radius}
                maxBarSize={maxBar}
                stackId={def.stacked ? 'stack' : undefined}
                cursor={onBarClick ? 'pointer' : undefined}
                onClick={onBarClick ? (d: unknown) => onBarClick(((d as { payload: Datum }).payload ?? (d as Datum)).row) : undefined}
                onAnimationEnd={i === lastSeries ? onDrawn : undefined}
              >
                {lead >= 0 && data.map((_, j) => <Cell key={j} fill={j === lead ? brand : s.color} />)}
                {def.name === 'stage_conversion' && (
                  <LabelList
                    dataKey={(d: Datum) => d.row.values.conversion ?? 0}
                    position="right"
                    formatter={(v: unknown) => formatFull(Number(v), 'percent', cur)}
                    style={{ fontSize: 11, fill: 'var(--muted-foreground)' }}
                  />
                )}
                {showValues && def.name !== 'stage_conversion' && (
                  <LabelList
                    dataKey={`s${i}`}
                    position="right"
                    formatter={(v: unknown) => formatFull(Number(v), def.format, cur)}
                    style={{ fontSize: 11, fill: 'var(--muted-foreground)' }}
                  />
                )}
              </Bar>
            );
          })}
        </BarChart>
      </ResponsiveContainer>
    </div>
  );
});
