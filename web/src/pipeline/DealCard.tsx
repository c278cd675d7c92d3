import { memo, type KeyboardEvent } from 'react';
import { useSortable } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import type { Deal, Id, Stage } from '../api/types';
import { dayLabel } from '../format/dates';
import { formatMoney } from '../format/money';
import { Avatar } from '../records/Avatar';
import { useApp, type AppData } from '../store/appStore';
import { cn } from '../ui/cn';
import { LazyTip } from '../ui/lazyTip';
import { dealBadge, dealHealth, type HealthContext, type HealthFilter } from './health';

export const cardRoleDescription = 'Deal card. Press Space to pick up, arrows to move, Space to drop.';

const badgeTones = {
  destructive: 'text-destructive bg-destructive/10',
  muted: 'text-muted-foreground bg-muted',
  warning: 'text-warning bg-warning/15',
};

const startOfToday = () => {
  const d = new Date();
  d.setHours(0, 0, 0, 0);
  return Math.floor(d.getTime() / 1000);
};

function contactName(s: AppData, id: Id | null): string | undefined {
  if (id == null) return undefined;
  const i = s.contactIndex.get(id);
  return i === undefined ? undefined : s.contacts[i]?.name;
}

function Party({ deal }: { deal: Deal }) {
  const contact = useApp((s) => contactName(s, deal.contactId));
  const company = useApp((s) => (deal.companyId != null ? s.companies.get(deal.companyId)?.name : undefined));
  const name = contact ?? company;
  if (!name) return null;
  return (
    <div className="flex min-w-0 items-center gap-1.5 text-xs text-muted-foreground">
      <Avatar name={name} kind={contact ? 'person' : 'company'} size="chip" />
      <span className="truncate">{name}</span>
    </div>
  );
}

export interface CardProps {
  deal: Deal;
  stage: Stage | undefined;
  health: HealthContext;
  fresh: boolean;
  pulse: boolean;
  onHealth: (f: HealthFilter) => void;
}

// Benchmarks and tests count the cards drawn by setting `window.__cardRenders`, and the deals
// whose drag hooks ran by setting `window.__cardHookRenders`.
const renderCount = () => (globalThis as { __cardRenders?: { n: number } }).__cardRenders;
const hookRenders = () => (globalThis as { __cardHookRenders?: { ids: number[] } }).__cardHookRenders;

/**
 * What a card shows; also the dragged copy. Memoised apart from the sortable wrapper, which
 * re-renders on every pointer move of a drag.
 */
export const CardBody = memo(function CardBody({ deal, stage, health, onHealth }: Omit<CardProps, 'fresh' | 'pulse'>) {
  const counter = renderCount();
  if (counter) counter.n++;
  const open = stage?.kind === 'open';
  const passed = open && deal.expectedCloseAt != null && deal.expectedCloseAt < startOfToday();
  const badge = passed ? null : dealBadge(dealHealth(deal, stage, health));
  return (
    <>
      <div className="line-clamp-2 font-medium leading-snug">{deal.title}</div>
      <Party deal={deal} />
      <div className="flex items-center gap-2 text-xs">
        <span className="tabular-nums">{formatMoney(deal.valueCents, deal.currency)}</span>
        {deal.expectedCloseAt != null && (
          <LazyTip text={passed ? 'The expected close date has passed' : 'Expected close'}>
            <span data-close-date className={cn('ml-auto tabular-nums', passed ? 'text-destructive' : 'text-muted-foreground')}>
              {dayLabel(deal.expectedCloseAt)}
            </span>
          </LazyTip>
        )}
      </div>
      {badge && (
        <LazyTip text={badge.tooltip}>
          <button
            type="button"
            tabIndex={-1}
            className={cn('self-start rounded px-1.5 py-0.5 text-[11px] font-medium', badgeTones[badge.tone], !badge.filter && 'cursor-default')}
            onPointerDown={(e) => e.stopPropagation()}
            onClick={(e) => {
              e.stopPropagation();
              if (badge.filter) onHealth(badge.filter);
            }}
          >
            {badge.text}
          </button>
        </LazyTip>
      )}
    </>
  );
});

export const cardClass = 'flex w-full flex-col gap-1.5 rounded-lg border border-border bg-card p-2.5 text-left shadow-xs outline-none focus-visible:ring-2 focus-visible:ring-ring';

// The drop animation places the card; measuring every card whose index changed after a move
// across columns costs a forced layout each.
const noLayoutAnimation = () => false;

export interface SortableCardProps extends CardProps {
  dragging: boolean;
  onOpen: (id: Id) => void;
  onDelete: (id: Id) => void;
}

/** One card on the board: dragged with the mouse or the keyboard, opened with a click or Return. */
export const SortableCard = memo(function SortableCard(props: SortableCardProps) {
  const { deal, fresh, pulse, dragging, onOpen, onDelete } = props;
  hookRenders()?.ids.push(deal.id);
  const { attributes, listeners, setNodeRef, transform, transition, isDragging } = useSortable({ id: deal.id, animateLayoutChanges: noLayoutAnimation });
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    listeners?.onKeyDown?.(e);
    if (e.defaultPrevented || dragging || e.target !== e.currentTarget) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      onOpen(deal.id);
    } else if (e.key === 'Backspace' || e.key === 'Delete') {
      e.preventDefault();
      onDelete(deal.id);
    }
  };
  return (
    <div
      ref={setNodeRef}
      {...attributes}
      {...listeners}
      onKeyDown={onKeyDown}
      data-deal-id={deal.id}
      aria-label={`${deal.title}, ${formatMoney(deal.valueCents, deal.currency)}`}
      aria-roledescription={cardRoleDescription}
      style={{ transform: CSS.Translate.toString(transform), transition, opacity: isDragging ? 0.35 : undefined }}
      className={cn(cardClass, 'cursor-grab touch-none', fresh && 'card-in', pulse && 'won-pulse')}
      onClick={() => onOpen(deal.id)}
    >
      <CardBody deal={deal} stage={props.stage} health={props.health} onHealth={props.onHealth} />
    </div>
  );
});
