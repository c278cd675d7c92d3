import { memo, type MouseEvent } from 'react';
import { Link } from 'react-router';
import { Briefcase, CheckSquare, Mail, PenLine, Phone, Repeat as RepeatIcon, Trash2, Users, type LucideIcon } from 'lucide-react';
import type { Followup, Id } from '../api/types';
import { completeFollowup, deleteFollowup, openCompose, setFollowupDone } from '../actions/records';
import { dayLabel, fromSeconds, longDate } from '../format/dates';
import { Avatar } from '../records/Avatar';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { CircleCheck } from '../ui/CircleCheck';
import { cn } from '../ui/cn';
import { Tip } from '../ui/tip';
import { repeatSummary } from './recurrence';
import { SnoozeMenu } from './SnoozeMenu';

// One follow-up as a row of the list (and of any screen that lists follow-ups): tick, note,
// repeat and plan marks, hover actions, whom it concerns and when it is due. Its props are all
// plain values, so a regrouping re-renders only the rows whose state changed.

export const followupRowHeight = 40;

const kindIcons: Record<string, LucideIcon> = { task: CheckSquare, call: Phone, email: Mail, meeting: Users };
const timeOnly = new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' });

/** Handlers of one identity for a list's life, so rows re-render only when their own props change. */
export interface FollowupRowHandlers {
  /** A click on the row, with its modifier keys. */
  select: (e: MouseEvent, id: Id) => void;
  snoozeOpenChange: (id: Id, open: boolean) => void;
}

export interface FollowupRowProps {
  followup: Followup;
  cursor: boolean;
  selected?: boolean;
  snoozeOpen: boolean;
  /** Open and due before the moment the list was last grouped. */
  overdue: boolean;
  /** Due on the day the list was last grouped: the row shows the clock time. */
  dueToday: boolean;
  handlers: FollowupRowHandlers;
}

function PlanBadge({ f }: { f: Followup }) {
  const name = useApp((s) => {
    const run = s.planRuns.find((r) => r.id === f.planRunId);
    return run ? (s.plans.find((p) => p.id === run.planId)?.name ?? null) : null;
  });
  const Icon = kindIcons[f.kind] ?? CheckSquare;
  const label = name ?? 'Plan';
  return (
    <Tip text={`Step of the plan “${label}”`}>
      <span className="inline-flex max-w-36 shrink-0 items-center gap-1 rounded-full bg-brand-soft px-1.5 py-0.5 text-[11px] text-brand">
        <Icon size={11} aria-hidden />
        <span className="truncate">{label}</span>
      </span>
    </Tip>
  );
}

function Concerns({ f }: { f: Followup }) {
  const contact = useApp((s) => {
    if (f.contactId == null) return null;
    const i = s.contactIndex.get(f.contactId);
    return i === undefined ? null : (s.contacts[i]?.name ?? null);
  });
  const deal = useApp((s) => (f.dealId == null ? null : (s.deals.get(f.dealId)?.title ?? null)));
  if (contact !== null) {
    return (
      <Link to={`/contacts/${f.contactId}`} onClick={(e) => e.stopPropagation()} className="flex min-w-0 items-center gap-1.5 text-muted-foreground hover:text-foreground">
        <Avatar name={contact} kind="person" size="sm" />
        <span className="truncate">{contact}</span>
      </Link>
    );
  }
  if (deal !== null) {
    return (
      <Link to={`/pipeline?deal=${f.dealId}`} onClick={(e) => e.stopPropagation()} className="flex min-w-0 items-center gap-1.5 text-muted-foreground hover:text-foreground">
        <Briefcase size={13} aria-hidden className="shrink-0" />
        <span className="truncate">{deal}</span>
      </Link>
    );
  }
  return null;
}

function FollowupRowView({ followup: f, cursor, selected = false, snoozeOpen, overdue, dueToday, handlers }: FollowupRowProps) {
  const done = f.doneAt != null;
  const due = fromSeconds(f.dueAt);
  const dueText = !done && dueToday ? timeOnly.format(due) : dayLabel(f.dueAt);
  const templateId = useApp((s) => (f.planStepId == null ? null : (s.plans.flatMap((p) => p.steps ?? []).find((x) => x.id === f.planStepId)?.templateId ?? null)));
  const hover = cursor || snoozeOpen ? 'opacity-100' : 'opacity-0 group-hover:opacity-100 group-focus-within:opacity-100';
  return (
    <div
      role="row"
      aria-selected={cursor}
      aria-label={f.note || 'Follow up'}
      data-row-id={f.id}
      data-selected={selected || undefined}
      onClick={(e) => handlers.select(e, f.id)}
      style={{ height: followupRowHeight }}
      className={cn('group flex items-center gap-3 rounded-md px-3', cursor && 'bg-accent', selected && 'bg-brand-soft')}
    >
      <CircleCheck checked={done} label={done ? 'Mark not done' : 'Complete (E)'} onChange={(v) => void (v ? completeFollowup(f.id) : setFollowupDone(f.id, false))} />
      <span className={cn('min-w-0 truncate', done && 'text-muted-foreground line-through opacity-60')}>{f.note || 'Follow up'}</span>
      {f.repeat && (
        <Tip text={repeatSummary(f.repeat)}>
          <RepeatIcon size={13} aria-label="Repeats" className="shrink-0 text-muted-foreground" />
        </Tip>
      )}
      {f.planRunId != null && <PlanBadge f={f} />}
      <div className="flex-1" />
      <div className={cn('flex shrink-0 items-center gap-0.5 transition-opacity', hover)}>
        {!done && f.kind === 'email' && (
          <Button
            size="icon"
            variant="ghost"
            aria-label="Compose email"
            onClick={(e) => {
              e.stopPropagation();
              openCompose(f.contactId, f.dealId, templateId);
            }}
          >
            <PenLine size={14} />
          </Button>
        )}
        {!done && <SnoozeMenu followupId={f.id} open={snoozeOpen} onOpenChange={(o) => handlers.snoozeOpenChange(f.id, o)} />}
        <Button
          size="icon"
          variant="ghost"
          aria-label="Delete follow-up"
          onClick={(e) => {
            e.stopPropagation();
            void deleteFollowup(f.id);
          }}
        >
          <Trash2 size={14} />
        </Button>
      </div>
      <div className="w-44 shrink-0">
        <Concerns f={f} />
      </div>
      <Tip text={`${longDate(f.dueAt)}, ${timeOnly.format(due)}`}>
        <span className={cn('w-20 shrink-0 text-right text-xs tabular-nums', overdue ? 'text-destructive' : 'text-muted-foreground')}>{dueText}</span>
      </Tip>
    </div>
  );
}

export const FollowupRow = memo(FollowupRowView);
