import { useRef, useState, type FormEvent } from 'react';
import type { Id, Repeat } from '../api/types';
import { createFollowup, updateFollowup } from '../actions/records';
import { dayTimeLabel, fromSeconds, toSeconds } from '../format/dates';
import { ContactPicker } from '../pickers/Pickers';
import { appStore, useApp } from '../store/appStore';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { readEndsOn, readWhen, isoDay, followDue, repeatSummary } from './recurrence';
import { RepeatEditor } from './RepeatEditor';

// Creates or edits one follow-up: what, when (typed as one would say it, repeating phrases
// included), how it repeats and until when, and for whom.

export interface FollowupDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** The follow-up to edit; none for a new one. */
  followupId?: Id | null;
  defaultContactId?: Id | null;
  /** After a successful save, with the saved follow-up's id. */
  onSaved?: (id: Id) => void;
}

export const inputClass = 'h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring aria-[invalid=true]:border-destructive';

export function FollowupDialog({ open, onOpenChange, followupId = null, defaultContactId = null, onSaved }: FollowupDialogProps) {
  const editing = followupId != null;
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={editing ? 'Edit follow-up' : 'New follow-up'} description="Type the date the way you'd say it" width={520}>
      {open && (
        <FollowupForm
          key={followupId ?? 'new'}
          followupId={followupId}
          defaultContactId={defaultContactId}
          onDone={(id) => {
            onOpenChange(false);
            onSaved?.(id);
          }}
          onCancel={() => onOpenChange(false)}
        />
      )}
    </Dialog>
  );
}

function FollowupForm({ followupId, defaultContactId, onDone, onCancel }: { followupId: Id | null; defaultContactId: Id | null; onDone: (id: Id) => void; onCancel: () => void }) {
  const notifyTime = useApp((s) => s.settings.notifyTime ?? '09:00');
  // The follow-up as it was when the dialog opened: a later deletion must not empty the form.
  const [initial] = useState(() => (followupId != null ? (appStore.getState().followups.get(followupId) ?? null) : null));
  const editing = followupId != null;
  const current = initial ? fromSeconds(initial.dueAt) : null;

  const [note, setNote] = useState(initial?.note ?? '');
  const [when, setWhen] = useState(editing ? '' : 'tomorrow');
  const [contactId, setContactId] = useState<Id | null>(initial ? initial.contactId : defaultContactId);
  const [repeat, setRepeat] = useState<Repeat | null>(initial?.repeat ?? null);
  const [endsText, setEndsText] = useState(initial?.repeatUntil != null ? isoDay(initial.repeatUntil) : '');
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);

  const now = new Date();
  const reading = readWhen(when, now, notifyTime, current);
  const endsAt = readEndsOn(endsText, now);
  const endsInvalid = endsAt === undefined;

  const onWhen = (text: string) => {
    const next = readWhen(text, new Date(), notifyTime, current);
    setWhen(text);
    if (next.phrase) setRepeat(next.phrase);
    else if (next.due && next.due.getTime() !== reading.due?.getTime()) setRepeat((r) => followDue(r, next.due!));
  };

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!reading.due || endsInvalid || busy.current) return;
    const input = {
      note: note.trim() || null,
      dueAt: toSeconds(reading.due),
      contactId,
      repeat,
      repeatUntil: repeat ? (endsAt ?? null) : null,
    };
    busy.current = true;
    setSaving(true);
    // A failed save keeps the dialog and what was typed; the toast tells why.
    const saved = editing ? await updateFollowup(followupId, input) : await createFollowup(input);
    busy.current = false;
    setSaving(false);
    if (saved) onDone(saved.id);
  };

  let hint: string;
  if (reading.due) {
    hint = `${reading.phrase ? 'First ' : ''}${dayTimeLabel(toSeconds(reading.due))}`;
    if (repeat) hint += ` · ${repeatSummary(repeat)}`;
  } else {
    hint = 'Try “tomorrow 3pm”, “+2d” or “every monday”';
  }

  return (
    <form onSubmit={(e) => void submit(e)} className="space-y-3" noValidate>
      <div className="space-y-1">
        <label htmlFor="followup-what" className="text-muted-foreground">
          What
        </label>
        <input id="followup-what" autoFocus placeholder="Send the proposal" value={note} onChange={(e) => setNote(e.target.value)} className={inputClass} />
      </div>
      <div className="space-y-1">
        <label htmlFor="followup-when" className="text-muted-foreground">
          When
        </label>
        <input
          id="followup-when"
          placeholder={initial ? dayTimeLabel(initial.dueAt) : 'tomorrow, +3d, next mon 9am'}
          value={when}
          onChange={(e) => onWhen(e.target.value)}
          aria-invalid={reading.invalid || undefined}
          aria-describedby="followup-when-hint"
          className={inputClass}
        />
        <div id="followup-when-hint" className="min-h-4 text-xs text-muted-foreground" aria-live="polite">
          {hint}
        </div>
      </div>
      <div className="space-y-1">
        <div className="text-muted-foreground">Repeat</div>
        <RepeatEditor
          reference={reading.due ?? now}
          rule={repeat}
          endsText={endsText}
          endsInvalid={endsInvalid}
          onChange={(r, ends) => {
            setRepeat(r);
            setEndsText(ends);
          }}
        />
      </div>
      <div className="space-y-1">
        <div className="text-muted-foreground">Contact</div>
        <ContactPicker value={contactId} onChange={setContactId} />
      </div>
      <div className="flex justify-end gap-2 pt-1">
        <Button variant="outline" onClick={onCancel}>
          Cancel
        </Button>
        <SubmitButton disabled={!reading.due || endsInvalid || saving} className={cn(saving && 'opacity-70')}>
          {editing ? 'Save' : 'Create follow-up'}
        </SubmitButton>
      </div>
    </form>
  );
}
