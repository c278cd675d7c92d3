import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { pickSavePath } from '../backend/transport';
import { PageHeader } from '../shell/PageHeader';
import { activePipelines, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Legend, ReportChart } from './Chart';
import { DrillDown, type DrillTarget } from './DrillDown';
import { chartPng } from './png';
import {
  capitalise,
  chooseCurrency,
  chosenGroupBy,
  exportFileName,
  exportedRows,
  formatFull,
  headlineFigures,
  highlightedSeries,
  nothingText,
  nothingToShow,
  rangeLabel,
  ranges,
  readPrefs,
  reportConfig,
  reportDef,
  reportDefs,
  reportGroups,
  rowLabel,
  valueKey,
  writePrefs,
  type ReportAnswer,
  type ReportPrefs,
} from './reports';
import { useLatest } from '../records/useLatest';

const storage = typeof localStorage === 'undefined' ? undefined : localStorage;
const selectCls = 'h-8 rounded-md border border-border bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring';

function Filter({ label, value, onChange, options }: { label: string; value: string; onChange: (v: string) => void; options: { value: string; label: string }[] }) {
  return (
    <label className="flex flex-col gap-1 text-xs text-muted-foreground">
      {label}
      <select aria-label={label} className={selectCls} value={value} onChange={(e) => onChange(e.target.value)}>
        {options.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
    </label>
  );
}

/** Distinct contact sources, sorted; computed once per change of the contact list. */
function useSources(): string[] {
  const contacts = useApp((s) => s.contacts);
  return useMemo(() => {
    const set = new Set<string>();
    for (const c of contacts) if (c.source) set.add(c.source);
    return [...set].sort((a, b) => a.localeCompare(b));
  }, [contacts]);
}

export function ReportsScreen() {
  const [prefs, setPrefsState] = useState<ReportPrefs>(() => readPrefs(storage));
  const setPrefs = (p: ReportPrefs) => {
    setPrefsState(p);
    writePrefs(storage, p);
  };
  const pipelines = useApp((s) => s.pipelines);
  const tags = useApp((s) => s.tags);
  const settingsCurrency = useApp((s) => s.settings.currency) || 'USD';
  const sources = useSources();
  const active = useMemo(() => activePipelines({ pipelines } as never), [pipelines]);

  const def = reportDef(prefs.report);
  const groupBy = chosenGroupBy(def, prefs);
  const config = useMemo(
    () =>
      reportConfig(def, prefs, {
        pipelineIds: pipelines.map((p) => p.id),
        sources: new Set(sources),
        tagIds: new Set(tags.keys()),
      }),
    // The range's instants are taken when a choice changes, not on every render.
    [def, prefs, pipelines, sources, tags],
  );
  const configKey = JSON.stringify(config);

  const loaded = useApp((s) => s.loaded);
  // Before the snapshot arrives a stored pipeline, source or tag would read as gone. A new
  // report keeps the last answer until its own lands (the check below tells them apart).
  const answer = useLatest(loaded ? async () => (await api.reportRun(def.name, config)) as ReportAnswer : null, [def.name, configKey, loaded]);

  const [chosenCur, setChosenCur] = useState<string | null>(null);
  const current = answer && answer.report === def.name ? answer : null;
  const cur = chooseCurrency(current?.currencies ?? [], chosenCur, settingsCurrency);
  const empty = !current || nothingToShow(current.rows, def, cur);
  const figures = current ? headlineFigures(def, current.rows, cur, groupBy) : [];
  const highlighted = highlightedSeries(def);

  const [drill, setDrill] = useState<DrillTarget | null>(null);
  const closeDrill = useCallback(() => setDrill(null), []);
  const openDrill = useCallback((row: ReportAnswer['rows'][number]) => setDrill({ title: rowLabel(row.label, def.name, groupBy), row }), [def.name, groupBy]);

  const chartRef = useRef<HTMLDivElement>(null);
  const drawn = useRef(false);
  const onDrawn = useCallback(() => (drawn.current = true), []);
  useEffect(() => {
    drawn.current = false;
  }, [current, cur]);

  const exportCsv = async () => {
    const path = await pickSavePath({ defaultPath: exportFileName(def.title, 'csv'), filters: [{ name: 'CSV', extensions: ['csv'] }] });
    if (!path) return;
    try {
      const n = (await api.reportExportCsv(def.name, config, path)) as number;
      toast.success(exportedRows(n));
    } catch (e) {
      showError(e, 'Export failed');
    }
  };

  const exportPng = async () => {
    try {
      const svg = chartRef.current?.querySelector('svg.recharts-surface') as SVGSVGElement | null;
      if (!svg || empty) throw new Error('No chart to export');
      // The bars grow in on first paint; a copy taken before the end would catch them mid-way.
      for (let i = 0; i < 100 && !drawn.current; i++) await new Promise((r) => setTimeout(r, 50));
      const path = await pickSavePath({ defaultPath: exportFileName(def.title, 'png'), filters: [{ name: 'PNG image', extensions: ['png'] }] });
      if (!path) return;
      const background = getComputedStyle(document.body).backgroundColor;
      const png = await chartPng(svg, background);
      await api.reportSavePng(path, png);
      toast.success('Chart saved');
    } catch (e) {
      showError(e);
    }
  };

  const pipelineOptions =
    active.length > 1
      ? [{ value: 'all', label: def.name === 'stage_conversion' ? 'Default pipeline' : 'All pipelines' }, ...active.map((p) => ({ value: String(p.id), label: p.name }))]
      : null;
  const tagList = [...tags.values()].sort((a, b) => a.name.localeCompare(b.name));
  const valueOf = (row: ReportAnswer['rows'][number], key: string) => row.values[valueKey(key, cur)] ?? 0;
  const columns = [
    ...def.series.map((s) => ({ label: s.label, key: s.key, format: def.format })),
    ...def.extra.map((e) => ({ label: e.label, key: e.key, format: e.format ?? def.format })),
  ];

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Reports" subtitle={def.dated ? rangeLabel(prefs.range) : 'Open deals today'}>
        <Button size="sm" variant="outline" onClick={() => void exportCsv()}>
          CSV
        </Button>
        <Button size="sm" variant="outline" disabled={empty} onClick={() => void exportPng()}>
          PNG
        </Button>
      </PageHeader>
      <div className="flex min-h-0 flex-1">
        <nav aria-label="Reports" className="w-52 shrink-0 overflow-auto border-r border-border p-3">
          {reportGroups.map((g) => (
            <div key={g.label} className="mb-3" role="group" aria-label={g.label}>
              <div className="px-2 pb-1 text-xs text-muted-foreground">{g.label}</div>
              {g.reports.map((name) => {
                const d = reportDefs.find((r) => r.name === name)!;
                const on = name === def.name;
                return (
                  <button
                    key={name}
                    type="button"
                    aria-current={on ? 'page' : undefined}
                    className={cn('block w-full rounded-md px-2 py-1.5 text-left text-sm', on ? 'bg-brand-soft text-foreground' : 'text-muted-foreground hover:bg-accent')}
                    onClick={() => {
                      setChosenCur(null);
                      setPrefs({ ...prefs, report: name });
                    }}
                  >
                    {d.title}
                  </button>
                );
              })}
            </div>
          ))}
        </nav>
        <main aria-label="Report" className="min-w-0 flex-1 overflow-auto p-6">
          <h2 className="text-lg">{def.title}</h2>
          <p className="mt-0.5 text-sm text-muted-foreground">{def.description}</p>
          <div className="mt-4 flex flex-wrap items-end gap-3">
            {def.groupBy.length > 0 && (
              <Filter label="Group by" value={groupBy ?? ''} options={def.groupBy} onChange={(v) => setPrefs({ ...prefs, groupBy: { ...prefs.groupBy, [def.name]: v } })} />
            )}
            {def.dated && <Filter label="Date range" value={prefs.range} options={ranges} onChange={(v) => setPrefs({ ...prefs, range: v })} />}
            {pipelineOptions && (
              <Filter
                label="Pipeline"
                value={config.pipelineId != null ? String(config.pipelineId) : 'all'}
                options={pipelineOptions}
                onChange={(v) => setPrefs({ ...prefs, pipelineId: v })}
              />
            )}
            <Filter
              label="Source"
              value={config.source ?? 'all'}
              options={[{ value: 'all', label: 'Any source' }, ...sources.map((s) => ({ value: s, label: capitalise(s) }))]}
              onChange={(v) => setPrefs({ ...prefs, source: v })}
            />
            {tagList.length > 0 && (
              <Filter
                label="Tag"
                value={config.tagId != null ? String(config.tagId) : 'all'}
                options={[{ value: 'all', label: 'Any tag' }, ...tagList.map((t) => ({ value: String(t.id), label: t.name }))]}
                onChange={(v) => setPrefs({ ...prefs, tagId: v })}
              />
            )}
            {current && current.currencies.length > 1 && (
              <Filter label="Currency" value={cur} options={current.currencies.map((c) => ({ value: c, label: c }))} onChange={setChosenCur} />
            )}
          </div>

          {current && (
            <section aria-label="Chart" className="mt-5 rounded-xl border border-border p-4">
              {empty ? (
                <p className="py-16 text-center text-sm text-muted-foreground">{nothingText(def)}</p>
              ) : (
                <>
                  {figures.length > 0 && (
                    <dl className="mb-4 flex flex-wrap gap-8">
                      {figures.map((f) => (
                        <div key={f.label}>
                          <dt className="text-xs text-muted-foreground">{f.label}</dt>
                          <dd className={cn('text-2xl tabular-nums', f.lead && 'text-brand')}>{formatFull(f.value, f.format, cur)}</dd>
                        </div>
                      ))}
                    </dl>
                  )}
                  <div className="mb-2">
                    <Legend def={def} />
                  </div>
                  <ReportChart def={def} rows={current.rows} cur={cur} groupBy={groupBy} onBarClick={openDrill} onDrawn={onDrawn} containerRef={chartRef} />
                </>
              )}
            </section>
          )}

          {current && !empty && (
            <table aria-label={`${def.title} table`} className="mt-5 w-full text-sm">
              <thead>
                <tr className="border-b border-border text-left text-xs text-muted-foreground">
                  <th className="py-2 font-normal">
                    {def.groupBy
                      .find((g) => g.value === groupBy)
                      ?.label.replace(/^By /, '')
                      .replace(/^./, (c) => c.toUpperCase()) ?? ''}
                  </th>
                  {columns.map((c) => (
                    <th key={c.key} className="py-2 text-right font-normal">
                      {c.label}
                    </th>
                  ))}
                </tr>
              </thead>
              <tbody>
                {current.rows.map((r) => {
                  const zero = columns.every((c) => valueOf(r, c.key) === 0);
                  const clickable = def.name !== 'activity';
                  return (
                    <tr
                      key={r.key}
                      className={cn('border-b border-border/60', clickable && 'cursor-pointer hover:bg-accent', zero && 'opacity-50')}
                      onClick={clickable ? () => openDrill(r) : undefined}
                    >
                      <td className="py-2">{rowLabel(r.label, def.name, groupBy)}</td>
                      {columns.map((c) => (
                        <td key={c.key} className={cn('py-2 text-right tabular-nums', c.key === highlighted ? 'text-foreground' : 'text-muted-foreground')}>
                          {formatFull(valueOf(r, c.key), c.format, cur)}
                        </td>
                      ))}
                    </tr>
                  );
                })}
              </tbody>
            </table>
          )}
        </main>
      </div>
      <DrillDown target={drill} onClose={closeDrill} />
    </div>
  );
}
