import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useSearchParams } from 'react-router';
import { closestCorners, defaultDropAnimationSideEffects, DndContext, DragOverlay, type CollisionDetection, type DropAnimation } from '@dnd-kit/core';
import { X } from 'lucide-react';
import type { Id, Pipeline, Stage } from '../api/types';
import { deleteDeal } from '../actions/records';
import { useAction } from '../actions/registry';
import { inTextField } from '../actions/keys';
import { commandKeyName } from '../platform';
import { PageHeader } from '../shell/PageHeader';
import { EmptyScreen } from '../shell/screens';
import { activePipelines, boardPipeline, setBoardPipeline, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';
import { columnKey, firstLimit, isColumnKey, limitStep, mainTotal, moreCurrencies, totalsByCurrency, wholeMoney } from './board';
import { CardBody, cardClass } from './DealCard';
import { Column, CurrencyLines } from './Column';
import { healthChipText, type HealthFilter } from './health';
import { PipelineMenu } from './PipelineMenu';
import { DealSheet } from '../deals/DealSheet';
import { useBoardData } from './useBoardData';
import { useBoardDrag } from './useBoardDrag';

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

function overlayOpen(): boolean {
  return !!document.querySelector('[role="dialog"], [role="alertdialog"], [role="menu"], [data-command-palette]');
}

/** `/pipeline`: the chosen pipeline's deals as a board. */
export function PipelineScreen({ tools }: { tools?: ReactNode }) {
  const pipeline = useApp(boardPipeline);
  if (!pipeline) return <EmptyScreen title="Pipeline" />;
  return <Board key={pipeline.id} pipeline={pipeline} tools={tools} />;
}

function Board({ pipeline, tools }: { pipeline: Pipeline; tools?: ReactNode }) {
  const [search, setSearch] = useSearchParams();
  const { active, stages, stageById, deals, fresh, health, currency, view, filter, columns: storeColumns, openTotals } = useBoardData(pipeline, search);
  const [limits, setLimits] = useState<Map<Id, number>>(() => new Map());
  const [always, setAlways] = useState<ReadonlySet<Id>>(() => new Set());
  const [pulse, setPulse] = useState<Id | null>(null);
  const boardRef = useRef<HTMLDivElement>(null);
  const drag = useBoardDrag({ columns: storeColumns, deals, stageById, limits, boardRef, onWon: setPulse });
  const { columns, dragged: draggedDeal } = drag;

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
      const i = Math.max(
        0,
        list.findIndex((p) => p.id === cur?.id),
      );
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

  return (
    <div className="flex h-full flex-col">
      <PageHeader
        title={view ? view.name : <PipelineMenu current={pipeline} pipelines={active} />}
        subtitle={
          <>
            {view && 'Pipeline view · '}
            <HeaderTotals totals={openTotals} currency={currency} />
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
        sensors={drag.sensors}
        collisionDetection={collisionDetection}
        autoScroll={autoScroll}
        accessibility={{ announcements: drag.announcements, screenReaderInstructions: { draggable: instructions } }}
        {...drag.handlers}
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
              dragged={drag.draggedId}
              highlight={drag.overKey === columnKey(s.id)}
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
