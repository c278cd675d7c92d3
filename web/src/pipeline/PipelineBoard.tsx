import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import {
  closestCorners,
  defaultDropAnimationSideEffects,
  DndContext,
  DragOverlay,
  KeyboardSensor,
  PointerSensor,
  useSensor,
  useSensors,
  type CollisionDetection,
  type DragEndEvent,
  type DragOverEvent,
  type DragStartEvent,
  type DropAnimation,
  type KeyboardCoordinateGetter,
} from '@dnd-kit/core';
import { sortableKeyboardCoordinates } from '@dnd-kit/sortable';
import { X } from 'lucide-react';
import type { Id, Pipeline, Stage } from '../api/types';
import { deleteDeal, moveDeal } from '../actions/records';
import { useAction } from '../actions/registry';
import { inTextField } from '../actions/keys';
import { nowSeconds } from '../format/dates';
import { commandKeyName } from '../platform';
import { PageHeader } from '../shell/PageHeader';
import { EmptyScreen } from '../shell/screens';
import { activePipelines, boardPipeline, setBoardPipeline, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';
import {
  buildColumns,
  columnJump,
  columnKey,
  dragAnnouncements,
  findColumn,
  firstLimit,
  isColumnKey,
  limitStep,
  mainTotal,
  moreCurrencies,
  moveAcross,
  moveWithin,
  neighbours,
  sameOrder,
  settingsCurrency,
  stageOfKey,
  totalsByCurrency,
  wholeMoney,
  type ColumnKey,
  type Columns,
} from './board';
import { CardBody, cardClass } from './DealCard';
import { Column, CurrencyLines } from './Column';
import { dealHealth, followupMarks, healthChipText, healthFilter, matchesHealth, staleDealDays, type HealthContext, type HealthFilter } from './health';
import { PipelineMenu } from './PipelineMenu';
import { DealSheet } from '../deals/DealSheet';
import { useViewQuery, viewSpec } from './useViewQuery';
import { useViewState } from '../views/viewState';

/**
 * Closest corners among the column under the dragged card's centre and that column's cards: a
 * tall column's far corners would otherwise lose to cards of the neighbouring columns.
 */
const collisionDetection: CollisionDetection = (args) => {
  const r = args.collisionRect;
  const cx = r.left + r.width / 2;
  const col = args.droppableContainers.find((c) => {
    if (!isColumnKey(c.id)) return false;
    const cr = args.droppableRects.get(c.id);
    return !!cr && cx >= cr.left && cx < cr.left + cr.width;
  });
  if (!col) return closestCorners(args);
  const list = `list-${col.id}`;
  const inColumn = args.droppableContainers.filter((c) => c.id === col.id || c.data.current?.sortable?.containerId === list);
  return closestCorners({ ...args, droppableContainers: inColumn });
};

// Only the board and the column lists scroll; the page itself never does.
const autoScroll = { canScroll: (el: Element) => el instanceof HTMLElement && (el.dataset.boardScroll !== undefined || el.dataset.columnList !== undefined) };

const instructions = 'Press Space to pick up a deal, arrow keys to move it, Space to drop, Escape to cancel.';

const dropAnimation: DropAnimation = {
  duration: 220,
  easing: 'cubic-bezier(0.16, 1, 0.3, 1)',
  sideEffects: defaultDropAnimationSideEffects({ styles: { active: { opacity: '0.35' } } }),
};

/** The mark of the won pulse stays this long: two plays of 320 ms and a little more. */
const pulseMs = 740;
const pointerOptions = { activationConstraint: { distance: 4 } };
const keyboardCodes = { start: ['Space'], cancel: ['Escape'], end: ['Space'] };

function useMinuteClock(): number {
  const [now, setNow] = useState(nowSeconds);
  useEffect(() => {
    const t = setInterval(() => setNow(nowSeconds()), 60_000);
    return () => clearInterval(t);
  }, []);
  return now;
}

function overlayOpen(): boolean {
  return !!document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"], [data-command-palette]');
}

interface DragState {
  id: Id;
  startKey: ColumnKey;
  startOrder: Id[];
  columns: Columns;
}

/** `/pipeline`: the chosen pipeline's deals as a board. */
export function PipelineScreen({ tools }: { tools?: ReactNode }) {
  const pipeline = useApp(boardPipeline);
  if (!pipeline) return <EmptyScreen title="Pipeline" />;
  return <Board key={pipeline.id} pipeline={pipeline} tools={tools} />;
}

function Board({ pipeline, tools }: { pipeline: Pipeline; tools?: ReactNode }) {
  const [search, setSearch] = useSearchParams();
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

  const stages = useMemo(
    () => allStages.filter((s) => s.pipelineId === pipeline.id).sort((a, b) => a.position - b.position || a.id - b.id),
    [allStages, pipeline.id],
  );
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
  const viewIds = useViewQuery(spec, deals);
  const filter = healthFilter(search.get('health'));

  const storeColumns = useMemo(
    () =>
      buildColumns(deals.values(), stages, (d) => {
        if (viewIds && !viewIds.has(d.id)) return false;
        return !filter || matchesHealth(dealHealth(d, stageById.get(d.stageId), health), filter);
      }),
    [deals, stages, stageById, viewIds, filter, health],
  );

  const [drag, setDrag] = useState<DragState | null>(null);
  const [overKey, setOverKey] = useState<ColumnKey | null>(null);
  const [limits, setLimits] = useState<Map<Id, number>>(() => new Map());
  const [always, setAlways] = useState<ReadonlySet<Id>>(() => new Set());
  const [pulse, setPulse] = useState<Id | null>(null);
  const columns = drag?.columns ?? storeColumns;
  // Read by the drag announcements, which are made once.
  const spoken = useRef({ columns, deals, stageById });
  spoken.current = { columns, deals, stageById };
  const announcements = useMemo(
    () =>
      dragAnnouncements({
        title: (id) => spoken.current.deals.get(id as Id)?.title ?? 'the deal',
        stage: (id) => {
          const key = findColumn(spoken.current.columns, id);
          return key ? spoken.current.stageById.get(stageOfKey(key))?.name : undefined;
        },
      }),
    [],
  );
  const limitOf = useCallback((k: ColumnKey) => limits.get(stageOfKey(k)) ?? firstLimit, [limits]);

  const boardRef = useRef<HTMLDivElement>(null);
  const quickAdds = useRef(new Map<Id, HTMLInputElement>());
  const firstOpen = stages.find((s) => s.kind === 'open');

  const focusQuickAdd = useCallback(() => {
    if (firstOpen) quickAdds.current.get(firstOpen.id)?.focus();
  }, [firstOpen]);
  useAction('new', focusQuickAdd);
  useAction('new.deal', focusQuickAdd);

  // [ and ] step through the active pipelines.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== '[' && e.key !== ']') return;
      if (e.ctrlKey || e.metaKey || e.altKey || e.shiftKey || inTextField(e.target) || overlayOpen()) return;
      const list = activePipelines();
      if (list.length < 2) return;
      const cur = boardPipeline();
      const i = Math.max(0, list.findIndex((p) => p.id === cur?.id));
      const next = list[(i + (e.key === ']' ? 1 : list.length - 1)) % list.length];
      e.preventDefault();
      setBoardPipeline(next.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (pulse === null) return;
    const t = setTimeout(() => setPulse(null), pulseMs);
    return () => clearTimeout(t);
  }, [pulse]);

  const setParam = useCallback(
    (key: string, value: string | null) =>
      setSearch((prev) => {
        const next = new URLSearchParams(prev);
        if (value === null) next.delete(key);
        else next.set(key, value);
        return next;
      }),
    [setSearch],
  );
  const onOpen = useCallback((id: Id) => setParam('deal', String(id)), [setParam]);
  const closeSheet = useCallback(() => setParam('deal', null), [setParam]);
  const dealText = search.get('deal');
  const dealId = dealText !== null && /^\d+$/.test(dealText) ? Number(dealText) : null;
  const onDelete = useCallback((id: Id) => void deleteDeal(id), []);
  const filterNow = useRef(filter);
  filterNow.current = filter;
  const onHealth = useCallback((f: HealthFilter) => setParam('health', filterNow.current === f ? null : f), [setParam]);
  const onMore = useCallback((stageId: Id) => setLimits((m) => new Map(m).set(stageId, (m.get(stageId) ?? firstLimit) + limitStep)), []);
  const onAdded = useCallback((id: Id) => setAlways((s) => new Set(s).add(id)), []);
  const quickAddRef = useCallback((stageId: Id, el: HTMLInputElement | null) => {
    if (el) quickAdds.current.set(stageId, el);
    else quickAdds.current.delete(stageId);
  }, []);

  // Left and Right jump between columns; Up and Down move within one.
  const coordinateGetter: KeyboardCoordinateGetter = useCallback((event, args) => {
    if (event.code !== 'ArrowLeft' && event.code !== 'ArrowRight') return sortableKeyboardCoordinates(event, args);
    event.preventDefault();
    const board = boardRef.current;
    const rect = args.context.collisionRect;
    if (!board || !rect) return undefined;
    const cols = [...board.querySelectorAll<HTMLElement>('[data-column]')].map((el) => el.getBoundingClientRect());
    const jump = columnJump(event.code === 'ArrowRight' ? 'right' : 'left', rect, cols, board.getBoundingClientRect());
    if (!jump) return undefined;
    const before = board.scrollLeft;
    board.scrollLeft = before + jump.scroll;
    return { x: jump.x - (board.scrollLeft - before), y: jump.y };
  }, []);
  // Options of one identity: new ones make new sensors, and every card's drag hooks render again.
  const keyboardOptions = useMemo(() => ({ coordinateGetter, keyboardCodes }), [coordinateGetter]);
  const sensors = useSensors(useSensor(PointerSensor, pointerOptions), useSensor(KeyboardSensor, keyboardOptions));

  const focusCard = (id: Id) =>
    requestAnimationFrame(() => boardRef.current?.querySelector<HTMLElement>(`[data-deal-id="${id}"]`)?.focus());

  const onDragStart = ({ active: a }: DragStartEvent) => {
    const key = findColumn(storeColumns, a.id);
    if (!key) return;
    setDrag({ id: a.id as Id, startKey: key, startOrder: storeColumns.get(key)!, columns: storeColumns });
  };

  const onDragOver = ({ active: a, over }: DragOverEvent) => {
    if (!over) return;
    setDrag((d) => {
      if (!d) return d;
      const from = findColumn(d.columns, a.id);
      const to = findColumn(d.columns, over.id);
      if (!from || !to) return d;
      setOverKey(to !== d.startKey ? to : null);
      if (from === to) return d;
      const target = d.columns.get(to)!;
      let index: number;
      if (isColumnKey(over.id)) {
        index = Math.min(target.length, limitOf(to));
      } else {
        const top = a.rect.current.translated?.top ?? 0;
        index = target.indexOf(over.id as Id) + (top > over.rect.top + over.rect.height / 2 ? 1 : 0);
      }
      return { ...d, columns: moveAcross(d.columns, d.id, from, to, index) };
    });
  };

  const endDrag = () => {
    setDrag(null);
    setOverKey(null);
  };

  const onDragEnd = ({ active: a, over }: DragEndEvent) => {
    const d = drag;
    endDrag();
    if (!d || !over) return;
    let cols = d.columns;
    const key = findColumn(cols, d.id);
    if (!key) return;
    if (over.id !== d.id && findColumn(cols, over.id) === key) {
      const ids = cols.get(key)!;
      const index = isColumnKey(over.id) ? Math.min(ids.length, limitOf(key)) - 1 : ids.indexOf(over.id as Id);
      cols = moveWithin(cols, key, d.id, index);
    }
    const order = cols.get(key)!;
    focusCard(a.id as Id);
    if (key === d.startKey && sameOrder(order, d.startOrder)) return;
    const [before, after] = neighbours(order, d.id);
    const stageId = stageOfKey(key);
    void moveDeal(d.id, stageId, before, after);
    if (key !== d.startKey && stageById.get(stageId)?.kind === 'won') setPulse(d.id);
  };

  const shownOpen = useMemo(() => {
    const list = [];
    for (const s of stages) {
      if (s.kind !== 'open') continue;
      for (const id of storeColumns.get(columnKey(s.id)) ?? []) {
        const deal = deals.get(id);
        if (deal) list.push(deal);
      }
    }
    return totalsByCurrency(list, (x) => stageById.get(x.stageId));
  }, [stages, storeColumns, deals, stageById]);

  const draggedDeal = drag ? deals.get(drag.id) : undefined;

  return (
    <div className="flex h-full flex-col">
      <PageHeader
        title={view ? view.name : <PipelineMenu current={pipeline} pipelines={active} />}
        subtitle={
          <>
            {view && 'Pipeline view · '}
            <HeaderTotals totals={shownOpen} currency={currency} />
          </>
        }
      >
        {filter && (
          <span className="flex items-center gap-1 rounded-full bg-accent py-0.5 pl-2.5 pr-1 text-xs">
            Showing {healthChipText[filter]}
            <button type="button" aria-label="Clear the health filter" className="rounded-full p-0.5 hover:bg-background" onClick={() => setParam('health', null)}>
              <X size={12} />
            </button>
          </span>
        )}
        {view && tools}
        <Button variant="outline" size="sm" disabled={!firstOpen} onClick={focusQuickAdd}>
          New
          <span className="ml-1 flex gap-0.5">
            <KeyCap>{commandKeyName}</KeyCap>
            <KeyCap>N</KeyCap>
          </span>
        </Button>
      </PageHeader>
      <DndContext
        sensors={sensors}
        collisionDetection={collisionDetection}
        autoScroll={autoScroll}
        accessibility={{ announcements, screenReaderInstructions: { draggable: instructions } }}
        onDragStart={onDragStart}
        onDragOver={onDragOver}
        onDragEnd={onDragEnd}
        onDragCancel={() => {
          const id = drag?.id;
          endDrag();
          if (id !== undefined) focusCard(id);
        }}
      >
        <div ref={boardRef} data-board-scroll aria-label="Board" className="scrollbar-thin flex min-h-0 flex-1 items-stretch gap-3 overflow-x-auto p-4">
          {stages.map((s) => (
            <Column
              key={s.id}
              stage={s}
              ids={columns.get(columnKey(s.id)) ?? []}
              deals={deals}
              limit={limits.get(s.id) ?? firstLimit}
              always={always}
              dragged={drag?.id ?? null}
              highlight={overKey === columnKey(s.id)}
              health={health}
              fresh={fresh}
              pulse={pulse}
              currency={currency}
              onMore={onMore}
              onOpen={onOpen}
              onDelete={onDelete}
              onHealth={onHealth}
              onAdded={onAdded}
              quickAddRef={quickAddRef}
            />
          ))}
        </div>
        <DealSheet id={dealId} onClose={closeSheet} />
        <DragOverlay dropAnimation={dropAnimation}>
          {draggedDeal && (
            <div className={cn(cardClass, 'cursor-grabbing shadow-lg')} style={{ transform: 'scale(1.03) rotate(1deg)' }}>
              <CardBody deal={draggedDeal} stage={stageById.get(draggedDeal.stageId) as Stage | undefined} health={health} onHealth={() => {}} />
            </div>
          )}
        </DragOverlay>
      </DndContext>
    </div>
  );
}

function HeaderTotals({ totals, currency }: { totals: ReturnType<typeof totalsByCurrency>; currency: string }) {
  const { main, others } = mainTotal(totals, currency);
  if (!main) return <span>Nothing open</span>;
  const text = `${wholeMoney(main.value, main.currency)} open · ${wholeMoney(main.weighted, main.currency)} weighted`;
  if (others === 0) return <span data-board-totals>{text}</span>;
  return (
    <Tip text={<CurrencyLines totals={totals} open />} side="bottom">
      <span data-board-totals>
        {text} · {moreCurrencies(others)}
      </span>
    </Tip>
  );
}
