import { memo, useMemo, useSyncExternalStore } from 'react';
import { useNavigate } from 'react-router';
import { api } from '../api/client';
import { ReportChart } from '../reports/Chart';
import type { DrillTarget } from '../reports/DrillDown';
import { chooseCurrency, dealsWord, formatFull, nothingToShow, reportDef, rowLabel, type ReportAnswer } from '../reports/reports';
import { appStore, useApp } from '../store/appStore';
import { cn } from '../ui/cn';
import { metricDef, oldestDueLabel, str, tileRequest, type Tile } from './tiles';
import { useLatest } from '../records/useLatest';

// One tile's content: runs its report when shown, when its report or config changes and each
// time the window regains focus; an answer to an older request is dropped.

let focusTick = 0;
const focusListeners = new Set<() => void>();
function subscribeFocus(cb: () => void) {
  if (focusListeners.size === 0) window.addEventListener('focus', onFocus);
  focusListeners.add(cb);
  return () => {
    focusListeners.delete(cb);
    if (focusListeners.size === 0) window.removeEventListener('focus', onFocus);
  };
}
function onFocus() {
  focusTick++;
  focusListeners.forEach((l) => l());
}
const useFocusTick = () => useSyncExternalStore(subscribeFocus, () => focusTick);

function useTileAnswer(tile: Pick<Tile, 'report' | 'config'>): ReportAnswer | null {
  const tick = useFocusTick();
  const key = JSON.stringify([tile.report, tile.config]);
  const answer = useLatest(() => {
    const { report, config } = tileRequest(tile);
    return api.reportRun(report, config).then(
      (a) => ({ key, a: a as ReportAnswer }),
      // A failed run leaves the tile empty.
      () => null,
    );
  }, [key, tick]);
  return answer && answer.key === key ? answer.a : null;
}

/** The earliest due time among open overdue follow-ups; null without any. */
function oldestOverdue(): number | null {
  const now = Date.now() / 1000;
  let oldest: number | null = null;
  for (const f of appStore.getState().followups.values()) if (f.doneAt == null && f.dueAt < now && (oldest === null || f.dueAt < oldest)) oldest = f.dueAt;
  return oldest;
}

export const TileBody = memo(function TileBody({ tile, onDrill }: { tile: Pick<Tile, 'report' | 'config'>; onDrill: (t: DrillTarget) => void }) {
  const answer = useTileAnswer(tile);
  const settingsCurrency = useApp((s) => s.settings.currency) || 'USD';
  const followups = useApp((s) => s.followups);
  const navigate = useNavigate();
  // oldestOverdue reads the store; a new follow-up list is what makes it read again.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const oldest = useMemo(() => (tile.config.metric === 'overdue_followups' ? oldestOverdue() : null), [followups, tile.config.metric]);
  if (!answer) return null;
  const cur = chooseCurrency(answer.currencies, null, settingsCurrency);

  if (tile.report === 'kpi') {
    const m = metricDef(tile.config.metric);
    const row = answer.rows[0];
    const valKey = m.format === 'money' ? `value:${cur}` : m.format === 'percent' ? 'rate' : 'count';
    const value = row?.values[valKey] ?? 0;
    const count = row?.values.count ?? 0;
    const overdue = m.metric === 'overdue_followups';
    let line = '';
    if (overdue) line = value > 0 && oldest != null ? oldestDueLabel(oldest) : value > 0 ? '' : 'Nothing overdue';
    else if (m.format === 'money') line = count > 0 ? dealsWord(count) : 'No deals yet';
    else if (m.format === 'percent') line = `${count} closed`;
    if (m.format === 'money') {
      const others = answer.currencies.filter((c) => c !== cur && (row?.values[`value:${c}`] ?? 0) !== 0);
      if (others.length) line += ` · plus ${others.map((c) => formatFull(row!.values[`value:${c}`]!, 'money', c)).join(', ')}`;
    }
    const canDrill = !overdue && !!row && row.dealIds.length > 0;
    return (
      <button
        type="button"
        className="flex h-full w-full flex-col items-start justify-center rounded-md px-1 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:cursor-default"
        disabled={!overdue && !canDrill}
        onClick={() => (overdue ? navigate('/followups') : row && onDrill({ title: m.title, row }))}
      >
        <span data-testid="kpi-value" className={cn('text-2xl tabular-nums', overdue && value > 0 && 'text-destructive')}>
          {formatFull(value, m.format, cur)}
        </span>
        <span className="text-xs text-muted-foreground">{line}</span>
      </button>
    );
  }

  const def = reportDef(tile.report);
  const groupBy = str(tile.config.groupBy) ?? def.groupBy[0]?.value ?? null;
  if (nothingToShow(answer.rows, def, cur)) {
    return <p className="flex h-full items-center justify-center text-sm text-muted-foreground">{def.dated ? 'Nothing in this range yet' : 'Nothing to show yet'}</p>;
  }
  return <ReportChart def={def} rows={answer.rows} cur={cur} groupBy={groupBy} compact onBarClick={(row) => onDrill({ title: rowLabel(row.label, def.name, groupBy), row })} />;
});
