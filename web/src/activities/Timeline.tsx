import { memo, useCallback, useEffect, useState, type KeyboardEvent } from 'react';
import { Pin } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Activity, Id } from '../api/types';
import { dayTimeLabel, relativeTime } from '../format/dates';
import { isCommandKey, shortcutLabel } from '../platform';
import { appStore, storeActions, useApp } from '../store/appStore';
import { reloadFollowupsAndPlanRuns } from '../store/reloads';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';
import { activityKinds, composerPlaceholder, hasDirection, kindLabel, logInput, logKinds, type LogKind } from './kinds';
import { useLatestState } from '../records/useLatest';

// A record's activities, newest first, with the composer above them. Answers to older inputs
// (another record, an older reload) are dropped.

export interface TimelineProps {
  contactId?: Id | null;
  dealId?: Id | null;
  /** Reloads the list when it changes (the deal sheet passes the stage id). */
  refreshKey?: unknown;
  /** Preselects the composer's kind, again whenever it changes. */
  kind?: LogKind | null;
}

const bumpPins = () => appStore.setState({ pinTick: appStore.getState().pinTick + 1 });

/** Pins or unpins a note; the answer replaces it. Failures are shown and give undefined. */
export async function togglePin(a: Activity): Promise<Activity | undefined> {
  try {
    const next = (await api.activityPin(a.id, a.pinnedAt == null)) as Activity;
    bumpPins();
    return next;
  } catch (e) {
    showError(e);
    return undefined;
  }
}

export function Timeline({ contactId = null, dealId = null, refreshKey, kind }: TimelineProps) {
  const planRuns = useApp((s) => s.planRuns);
  const [shownFor, setShownFor] = useState({ contactId, dealId });
  const { data: items, set: setItems } = useLatestState(
    async () => {
      const q: { contactId?: Id; dealId?: Id; limit: number } = { limit: 100 };
      if (contactId != null) q.contactId = contactId;
      if (dealId != null) q.dealId = dealId;
      return (await api.activitiesFor(q)) ?? [];
    },
    [contactId, dealId, refreshKey, planRuns],
    { watch: (s) => [s.activityTick, s.pinTick] },
  );
  // Another record's items are not shown while this one's load.
  if (shownFor.contactId !== contactId || shownFor.dealId !== dealId) {
    setShownFor({ contactId, dealId });
    setItems(null);
  }

  const added = useCallback(
    // A reload already on its way may not hold the new item: it is dropped.
    (a: Activity) => setItems((list) => [a, ...(list ?? []).filter((x) => x.id !== a.id)], true),
    [setItems],
  );
  const replace = useCallback((a: Activity) => setItems((list) => (list ?? []).map((x) => (x.id === a.id ? a : x))), [setItems]);

  return (
    <div className="space-y-3">
      <Composer contactId={contactId} dealId={dealId} kind={kind} onAdded={added} />
      {items !== null && items.length === 0 && <p className="text-muted-foreground">No activity yet</p>}
      {items !== null && items.length > 0 && (
        <ol aria-label="Activities" className="space-y-1">
          {items.map((a) => (
            <Item key={a.id} a={a} onChange={replace} />
          ))}
        </ol>
      )}
    </div>
  );
}

function Composer({ contactId, dealId, kind, onAdded }: { contactId: Id | null; dealId: Id | null; kind?: LogKind | null; onAdded: (a: Activity) => void }) {
  const [tab, setTab] = useState<LogKind>(kind ?? 'note');
  const [text, setText] = useState('');
  const [direction, setDirection] = useState<'in' | 'out'>('out');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (kind) setTab(kind);
  }, [kind]);
  const disabled = busy || (tab === 'note' && text.trim() === '');
  const label = kindLabel(tab);

  const log = async () => {
    if (disabled) return;
    const input = logInput({ contactId, dealId }, tab, text, direction);
    setBusy(true);
    let a: Activity;
    try {
      a = await api.activityAdd(input);
    } catch (e) {
      showError(e);
      return;
    } finally {
      setBusy(false);
    }
    setText('');
    onAdded(a);
    if (input.direction === 'in') void reloadFollowupsAndPlanRuns();
    if (contactId != null && tab !== 'note') {
      storeActions.patchContacts([contactId], (c) => ({ ...c, lastContactedAt: a.createdAt }));
    }
  };

  return (
    <div className="space-y-2 rounded-lg border border-border p-2">
      <div role="tablist" aria-label="Activity type" className="flex gap-1">
        {logKinds.map((k) => (
          <button
            key={k}
            type="button"
            role="tab"
            aria-selected={tab === k}
            onClick={() => setTab(k)}
            className={cn('rounded-md px-2 py-1 text-xs', tab === k ? 'bg-accent font-medium' : 'text-muted-foreground hover:bg-accent')}
          >
            {kindLabel(k)}
          </button>
        ))}
      </div>
      <textarea
        aria-label="Activity text"
        rows={2}
        placeholder={composerPlaceholder(tab)}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && isCommandKey(e)) {
            e.preventDefault();
            void log();
          }
        }}
        className="w-full resize-y rounded-md border border-input bg-background px-2 py-1.5 outline-none focus:ring-2 focus:ring-ring"
      />
      <div className="flex items-center gap-2">
        {hasDirection(tab) && (
          <div role="radiogroup" aria-label="Who reached out" className="flex rounded-md border border-border p-0.5 text-xs">
            {(
              [
                ['out', 'I reached out'],
                ['in', 'They reached out'],
              ] as const
            ).map(([d, text]) => (
              <button
                key={d}
                type="button"
                role="radio"
                aria-checked={direction === d}
                onClick={() => setDirection(d)}
                className={cn('rounded px-2 py-0.5', direction === d ? 'bg-accent font-medium' : 'text-muted-foreground')}
              >
                {text}
              </button>
            ))}
          </div>
        )}
        <Button size="sm" variant="primary" className="ml-auto" disabled={disabled} onClick={() => void log()}>
          {`Log ${label.toLowerCase()}`}
          <span aria-hidden>
            <KeyCap className="border-transparent bg-white/20 text-current">{shortcutLabel('↵')}</KeyCap>
          </span>
        </Button>
      </div>
    </div>
  );
}

const Item = memo(function Item({ a, onChange }: { a: Activity; onChange: (a: Activity) => void }) {
  const info = activityKinds[a.kind];
  const Icon = info?.icon;
  const note = a.kind === 'note';
  const pinned = a.pinnedAt != null;
  const toggle = async () => {
    const next = await togglePin(a);
    if (next) onChange(next);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (!note || e.target !== e.currentTarget) return;
    if ((e.key === 'p' || e.key === 'P') && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      void toggle();
    }
  };
  return (
    <li
      data-activity={a.id}
      tabIndex={note ? 0 : undefined}
      onKeyDown={onKeyDown}
      className="group flex gap-3 rounded-md px-1 py-1.5 outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      <span className="mt-0.5 flex h-6 w-6 shrink-0 items-center justify-center rounded-full bg-muted text-muted-foreground">{Icon && <Icon size={13} aria-hidden />}</span>
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="text-sm font-medium">
            {kindLabel(a.kind)}
            {a.direction === 'in' && <span className="font-normal text-muted-foreground"> · they reached out</span>}
          </span>
          <span className="ml-auto flex items-center gap-1">
            {note && (
              <Tip text={pinned ? 'Unpin' : 'Pin to the top (P)'}>
                <button
                  type="button"
                  aria-label={pinned ? 'Unpin note' : 'Pin note (P)'}
                  aria-pressed={pinned}
                  onClick={() => void toggle()}
                  className={cn(
                    'rounded p-0.5 hover:bg-accent',
                    pinned ? 'text-brand' : 'opacity-0 group-focus-within:opacity-100 group-hover:opacity-100 focus-visible:opacity-100',
                  )}
                >
                  <Pin size={13} fill={pinned ? 'currentColor' : 'none'} aria-hidden />
                </button>
              </Tip>
            )}
            <Tip text={dayTimeLabel(a.createdAt)}>
              <span className="text-xs tabular-nums text-muted-foreground">{relativeTime(a.createdAt)}</span>
            </Tip>
          </span>
        </div>
        {a.body && <p className="select-text whitespace-pre-wrap break-words text-sm">{a.body}</p>}
      </div>
    </li>
  );
});
