import { useEffect, useMemo, useState } from 'react';
import { api } from '../api/client';
import type { Id, Pipeline, SavedView } from '../api/types';
import { nowSeconds } from '../format/dates';
import { useLatest } from '../records/useLatest';
import { useApp } from '../store/appStore';
import { useViewState } from '../views/viewState';
import { buildColumns, columnKey, settingsCurrency, totalsByCurrency } from './board';
import { dealHealth, followupMarks, healthFilter, matchesHealth, staleDealDays, type HealthContext } from './health';

const viewSpec = (v: SavedView) => ({ filters: v.filters ?? [], sort: v.sort ?? [], search: null });

function useMinuteClock(): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => {
    const t = setInterval(() => setNow(nowSeconds()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

/**
 * What the board shows of one pipeline: its stages, the deals of each column (narrowed by the
 * saved view and the health filter of the address), their health and the open totals. The
 * deals come from the store; only a saved view's query asks the backend, again whenever the
 * store's deals change.
 */
export function useBoardData(pipeline: Pipeline, search: URLSearchParams) {
  const allStages = useApp((s) => s.stages);
  const pipelines = useApp((s) => s.pipelines);
  const deals = useApp((s) => s.deals);
  const followups = useApp((s) => s.followups);
  const activity = useApp((s) => s.dealActivity);
  const stageSince = useApp((s) => s.dealStageSince);
  const settings = useApp((s) => s.settings);
  const fresh = useApp((s) => s.fresh);
  const views = useApp((s) => s.views);
  const now = useMinuteClock();
  const currency = settingsCurrency(settings);
  const active = useMemo(() => pipelines.filter((p) => !p.archivedAt), [pipelines]);

  const stages = useMemo(() => allStages.filter((s) => s.pipelineId === pipeline.id).sort((a, b) => a.position - b.position || a.id - b.id), [allStages, pipeline.id]);
  const stageById = useMemo(() => new Map(stages.map((s) => [s.id, s])), [stages]);
  const health: HealthContext = useMemo(
    () => ({ now, staleDays: staleDealDays(settings.staleDealDays), stageSince, activity, marks: followupMarks(followups.values(), now) }),
    [now, settings.staleDealDays, stageSince, activity, followups],
  );

  const viewParam = search.get('view');
  const view = useMemo(() => {
    const id = viewParam === null ? NaN : Number(viewParam);
    return views.find((v) => v.id === id && v.entity === 'deal');
  }, [views, viewParam]);
  // The view's unsaved edits (sort, filters) drive the board's query as soon as they are made.
  const { values: viewValues } = useViewState('deal', view ? view.id : null);
  const spec = useMemo(() => (view ? { ...viewSpec(view), filters: viewValues.filters, sort: viewValues.sort } : null), [view, viewValues]);
  // A failure keeps the previous ids; until the first answer the view shows nothing.
  const found = useLatest(spec ? () => api.recordsQuery('deal', spec) : null, [spec, deals], true);
  const viewIds = useMemo(() => (spec ? new Set<Id>((found?.ids ?? []) as Id[]) : null), [spec, found]);
  const filter = healthFilter(search.get('health'));

  const columns = useMemo(
    () =>
      buildColumns(deals.values(), stages, (d) => {
        if (viewIds && !viewIds.has(d.id)) return false;
        return !filter || matchesHealth(dealHealth(d, stageById.get(d.stageId), health), filter);
      }),
    [deals, stages, stageById, viewIds, filter, health],
  );

  const openTotals = useMemo(() => {
    const list = [];
    for (const s of stages) {
      if (s.kind !== 'open') continue;
      for (const id of columns.get(columnKey(s.id)) ?? []) {
        const deal = deals.get(id);
        if (deal) list.push(deal);
      }
    }
    return totalsByCurrency(list, (x) => stageById.get(x.stageId));
  }, [stages, columns, deals, stageById]);

  return { active, stages, stageById, deals, fresh, health, currency, view, filter, columns, openTotals };
}
