import { useMemo, useState, type ReactNode } from 'react';
import type { Id } from '../api/types';
import { completeFollowup, createFollowup } from '../actions/records';
import { dayLabel, dayTimeLabel, longDate, nowSeconds } from '../format/dates';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { Section } from '../records/layout';
import { useApp } from '../store/appStore';
import { cn } from '../ui/cn';
import { Tip } from '../ui/tip';

// The Follow-ups section of a record's sheet: its open follow-ups, soonest first, and the quick
// field that adds one.

export interface SheetFollowupsProps {
  /** The record: its follow-ups are those whose `field` holds `id`. */
  field: 'contactId' | 'dealId';
  id: Id;
  /** What `followup_create` gets for a due time and the typed note (when the sheet asks for one). */
  input: (dueAt: number, note: string) => Record<string, unknown>;
  quick: boolean;
  onQuickDone: () => void;
  /** Shows a note field above the date and the count beside the title. */
  withNote?: boolean;
  placeholder: string;
}

export function SheetFollowups({ field, id, input, quick, onQuickDone, withNote = false, placeholder }: SheetFollowupsProps) {
  const followups = useApp((s) => s.followups);
  const [note, setNote] = useState('');
  const list = useMemo(() => [...followups.values()].filter((f) => f[field] === id && !f.doneAt).sort((a, b) => a.dueAt - b.dueAt), [followups, field, id]);
  const now = nowSeconds();
  let body: ReactNode = null;
  if (list.length > 0) {
    body = (
      <ul className="space-y-1">
        {list.map((f) => (
          <li key={f.id} className="flex items-center gap-2">
            <input type="checkbox" aria-label="Complete" className="accent-brand" onChange={() => void completeFollowup(f.id)} />
            <span className="min-w-0 flex-1 truncate">{f.note || 'Follow up'}</span>
            <Tip text={`${longDate(f.dueAt)}, ${dayTimeLabel(f.dueAt).split(', ').at(-1)}`}>
              <span className={cn('text-xs tabular-nums', f.dueAt < now ? 'text-destructive' : 'text-muted-foreground')}>{dayLabel(f.dueAt)}</span>
            </Tip>
          </li>
        ))}
      </ul>
    );
  } else if (!quick) {
    body = <p className="text-muted-foreground">Nothing scheduled</p>;
  }
  const dateInput = (
    <NaturalDateInput
      autoFocus
      aria-label="Follow-up due"
      placeholder={placeholder}
      onCommit={async (dueAt) => {
        const f = await createFollowup(input(dueAt, note.trim()));
        if (f) {
          setNote('');
          onQuickDone();
        }
      }}
    />
  );
  return (
    <Section title="Follow-ups" count={withNote ? list.length : undefined}>
      {body}
      {quick &&
        (withNote ? (
          <div className="space-y-1">
            <input
              aria-label="What to do (optional)"
              placeholder="What to do (optional)"
              value={note}
              onChange={(e) => setNote(e.target.value)}
              className="h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring"
            />
            {dateInput}
          </div>
        ) : (
          dateInput
        ))}
    </Section>
  );
}
