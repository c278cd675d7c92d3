import { memo, useMemo } from 'react';
import { useDroppable } from '@dnd-kit/core';
import { SortableContext, verticalListSortingStrategy } from '@dnd-kit/sortable';
import type { Deal, Id, Stage } from '../api/types';
import { cn } from '../ui/cn';
import { CountUp } from '../ui/motion';
import { Tip } from '../ui/tip';
import { Button } from '../ui/button';
import { formatMoney } from '../format/money';
import { columnKey, mainTotal, moreCurrencies, shownIds, showMoreLabel, totalsByCurrency, wholeMoney, type CurrencyTotal } from './board';
import { SortableCard } from './DealCard';
import type { HealthContext, HealthFilter } from './health';
import { QuickAdd } from './QuickAdd';

const grouping = new Intl.NumberFormat('en-US');
export const dealCount = (n: number) => (n === 1 ? '1 deal' : `${grouping.format(n)} deals`);

/** Each currency's value, and its weighted value for open stages (else its code). */
export function CurrencyLines({ totals, open }: { totals: CurrencyTotal[]; open: boolean }) {
  return (
    <div className="space-y-0.5">
      {totals.map((t) => (
        <div key={t.currency} className="tabular-nums">
          {open ? `${formatMoney(t.value, t.currency)} · ${formatMoney(t.weighted, t.currency)} weighted` : `${formatMoney(t.value, t.currency)} ${t.currency}`}
        </div>
      ))}
    </div>
  );
}

const ColumnHeader = memo(function ColumnHeader({ stage, count, totals, currency }: { stage: Stage; count: number; totals: CurrencyTotal[]; currency: string }) {
  const open = stage.kind === 'open';
  return (
    <div className="space-y-0.5 px-3 pb-2 pt-3">
      <div className="flex items-center gap-1.5 text-sm">
        {stage.kind !== 'open' && (
          <span data-stage-dot={stage.kind} aria-hidden className={cn('h-2 w-2 rounded-full', stage.kind === 'won' ? 'bg-success' : 'bg-muted-foreground/50')} />
        )}
        <h2 className="truncate font-medium">{stage.name}</h2>
        <span aria-label={dealCount(count)} className="text-xs text-muted-foreground">
          <CountUp value={count} />
        </span>
        {open && (
          <Tip text={`Deals in ${stage.name} are counted at ${stage.probability}% of their value in the weighted total`}>
            <span className="ml-auto text-xs text-muted-foreground">{stage.probability}% to win</span>
          </Tip>
        )}
      </div>
      <Totals totals={totals} currency={currency} open={open} />
    </div>
  );
});

function Totals({ totals, currency, open }: { totals: CurrencyTotal[]; currency: string; open: boolean }) {
  const { main, others } = mainTotal(totals, currency);
  if (!main) return <div className="h-4" />;
  const line = (
    <div data-column-total className="h-4 text-xs tabular-nums text-muted-foreground">
      {wholeMoney(main.value, main.currency)}
      {others > 0 && ` ${moreCurrencies(others)}`}
    </div>
  );
  if (!open && others === 0) return line;
  return <Tip text={<CurrencyLines totals={totals} open={open} />}>{line}</Tip>;
}

export interface ColumnProps {
  stage: Stage;
  ids: Id[];
  deals: Map<Id, Deal>;
  limit: number;
  always: ReadonlySet<Id>;
  dragged: Id | null;
  highlight: boolean;
  health: HealthContext;
  fresh: ReadonlySet<string>;
  pulse: Id | null;
  currency: string;
  onMore: (stageId: Id) => void;
  onOpen: (id: Id) => void;
  onDelete: (id: Id) => void;
  onHealth: (f: HealthFilter) => void;
  onAdded: (id: Id) => void;
  quickAddRef: (stageId: Id, el: HTMLInputElement | null) => void;
}

export const Column = memo(function Column(p: ColumnProps) {
  const { stage, ids, deals } = p;
  const key = columnKey(stage.id);
  const { setNodeRef } = useDroppable({ id: key });
  const shown = useMemo(() => shownIds(ids, p.limit, p.always, p.dragged), [ids, p.limit, p.always, p.dragged]);
  const totals = useMemo(
    () =>
      totalsByCurrency(
        ids.map((id) => deals.get(id)).filter((d): d is Deal => d !== undefined),
        () => stage,
      ),
    [ids, deals, stage],
  );
  const hidden = ids.length - shown.length;
  return (
    <section
      ref={setNodeRef}
      data-column={key}
      aria-label={stage.name}
      className={cn('flex w-[280px] shrink-0 flex-col rounded-xl bg-muted/50 transition-colors', p.highlight && 'bg-accent ring-2 ring-ring/40')}
    >
      <ColumnHeader stage={stage} count={ids.length} totals={totals} currency={p.currency} />
      <div data-column-list className="scrollbar-thin flex min-h-16 flex-1 flex-col gap-2 overflow-y-auto px-2 pb-2">
        <SortableContext id={`list-${key}`} items={shown} strategy={verticalListSortingStrategy}>
          {shown.map((id) => {
            const d = deals.get(id);
            if (!d) return null;
            return (
              <SortableCard
                key={id}
                deal={d}
                stage={stage}
                health={p.health}
                fresh={p.fresh.has(`deal:${id}`)}
                pulse={p.pulse === id}
                dragging={p.dragged !== null}
                onOpen={p.onOpen}
                onDelete={p.onDelete}
                onHealth={p.onHealth}
              />
            );
          })}
        </SortableContext>
        {hidden > 0 && (
          <Button variant="ghost" size="sm" className="justify-center text-muted-foreground" onClick={() => p.onMore(stage.id)}>
            {showMoreLabel(hidden)}
          </Button>
        )}
      </div>
      <div className="px-2 pb-2">
        <QuickAdd stage={stage} onAdded={p.onAdded} register={p.quickAddRef} />
      </div>
    </section>
  );
});
