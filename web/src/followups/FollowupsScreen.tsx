import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useSearchParams } from 'react-router';
import { AnimatePresence, motion } from 'motion/react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { isSameDay } from 'date-fns';
import type { Followup, Id } from '../api/types';
import { completeFollowup, deleteFollowup } from '../actions/records';
import { useAction } from '../actions/registry';
import { PageHeader } from '../shell/PageHeader';
import { fromSeconds } from '../format/dates';
import { commandKeyName, shortcutLabel } from '../platform';
import { EmptyState } from '../records/layout';
import { useListCursor } from '../records/useListCursor';
import { appStore, useApp } from '../store/appStore';
import { crossFadeThreshold, transitions } from '../theme/motion';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { CountUp } from '../ui/motion';
import { Tip } from '../ui/tip';
import { FollowupDialog } from './FollowupDialog';
import { FollowupRow, followupRowHeight, type FollowupRowHandlers } from './FollowupRow';
import { cursorAfterLeaving } from '../records/cursor';
import { groupFollowups, openSummary, type Group, type GroupKey } from './groups';

// The to-do list of the CRM: every follow-up grouped into Overdue, Today, Upcoming and Done,
// worked from the keyboard.

const headingHeight = 32;

type Item = { kind: 'head'; key: GroupKey; label: string; count: number } | { kind: 'row'; f: Followup };

function Heading({ item }: { item: Extract<Item, { kind: 'head' }> }) {
  return (
    <div role="heading" aria-level={2} style={{ height: headingHeight }} className={cn('flex items-end gap-2 px-3 pb-1.5 text-sm', item.key === 'done' && 'text-muted-foreground')}>
      {item.label}
      <CountUp value={item.count} className="text-xs text-muted-foreground" />
    </div>
  );
}

/** Regroups every minute, so rows move from Today to Overdue as their time comes. */
function useMinuteClock(): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const t = setInterval(() => setTick((n) => n + 1), 60_000);
    return () => clearInterval(t);
  }, []);
  return tick;
}

export function FollowupsScreen() {
  const followups = useApp((s) => s.followups);
  const tick = useMinuteClock();
  const [search, setSearch] = useSearchParams();
  const [creating, setCreating] = useState(false);
  const [editing, setEditing] = useState<Id | null>(null);
  const [snoozeFor, setSnoozeFor] = useState<Id | null>(null);

  const { groups, now } = useMemo(() => {
    const at = new Date();
    return { groups: groupFollowups(followups.values(), at), now: Math.floor(at.getTime() / 1000) };
    // The tick is the minute clock: a new one regroups.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [followups, tick]);
  const items = useMemo(() => flatten(groups), [groups]);
  const ids = useMemo(() => groups.flatMap((g) => g.rows.map((f) => f.id)), [groups]);
  const itemIndex = useMemo(() => {
    const m = new Map<Id, number>();
    items.forEach((it, i) => it.kind === 'row' && m.set(it.f.id, i));
    return m;
  }, [items]);

  const scroller = useRef<HTMLDivElement>(null);
  const virtual = items.length > crossFadeThreshold;
  const virtualizer = useVirtualizer({
    count: virtual ? items.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => (items[i]?.kind === 'head' ? headingHeight : followupRowHeight),
    overscan: 12,
  });
  const live = useRef({ ids, itemIndex, virtual });
  live.current = { ids, itemIndex, virtual };
  const scrollToId = useCallback(
    (id: Id, instant: boolean) => {
      const { itemIndex: at, virtual: v } = live.current;
      const i = at.get(id);
      if (i === undefined) return;
      if (v) virtualizer.scrollToIndex(i, { align: 'auto', behavior: instant ? 'auto' : 'smooth' });
      else scroller.current?.querySelector(`[data-row-id="${id}"]`)?.scrollIntoView({ block: 'nearest', behavior: instant ? 'auto' : 'smooth' });
    },
    [virtualizer],
  );

  const cursor = useListCursor({
    ids,
    enabled: !creating && editing === null && snoozeFor === null,
    onOpen: (id) => setEditing(id),
    onDelete: (targets) => targets.forEach((id) => void deleteFollowup(id)),
    keys: {
      e: (id) => {
        const f = appStore.getState().followups.get(id);
        if (!f || f.doneAt != null) return;
        const fs = appStore.getState().followups;
        cursor.setCursorId(cursorAfterLeaving(live.current.ids, id, (x) => x !== id && fs.get(x)?.doneAt == null));
        void completeFollowup(id);
      },
      s: (id) => {
        if (appStore.getState().followups.get(id)?.doneAt == null) setSnoozeFor(id);
      },
    },
    scrollTo: (i, instant) => {
      const id = live.current.ids[i];
      if (id !== undefined) scrollToId(id, instant);
    },
  });
  const { cursorId, setCursorId, selected, setSelected, onRowClick } = cursor;

  // `?focus=` puts the cursor on a follow-up, then leaves the address without it.
  const focus = search.get('focus');
  useEffect(() => {
    if (focus === null) return;
    const id = Number(focus);
    if (Number.isInteger(id) && id > 0) {
      setCursorId(id);
      requestAnimationFrame(() => scrollToId(id, true));
    }
    setSearch(
      (p) => {
        const next = new URLSearchParams(p);
        next.delete('focus');
        return next;
      },
      { replace: true },
    );
  }, [focus, setCursorId, setSearch, scrollToId]);

  // Ctrl and Shift clicks select through the list cursor; only Return opens the editor.
  const rows = useRef(onRowClick);
  rows.current = onRowClick;
  const handlers = useRef<FollowupRowHandlers>({
    // Ctrl and Shift add to the selection; a plain click only moves the cursor.
    select: (e, id) => {
      if (e.ctrlKey || e.metaKey || e.shiftKey) rows.current(e, id);
      else {
        setCursorId(id);
        setSelected(new Set());
      }
    },
    snoozeOpenChange: (id, open) => setSnoozeFor((cur) => (open ? id : cur === id ? null : cur)),
  }).current;

  const openNew = useCallback(() => setCreating(true), []);
  useAction('new', openNew);
  useAction('new.followup', openNew);

  const subtitle = openSummary(groups);
  const today = fromSeconds(now);
  const rowOf = (f: Followup) => (
    <FollowupRow
      followup={f}
      cursor={f.id === cursorId}
      selected={selected.has(f.id)}
      snoozeOpen={snoozeFor === f.id}
      overdue={f.doneAt == null && f.dueAt < now}
      dueToday={isSameDay(fromSeconds(f.dueAt), today)}
      handlers={handlers}
    />
  );

  let body;
  if (items.length === 0) {
    body = (
      <EmptyState
        text="Nothing to follow up on"
        action={
          <Button variant="primary" onClick={openNew}>
            New follow-up
          </Button>
        }
      />
    );
  } else if (virtual) {
    body = (
      <motion.div initial={{ opacity: 0 }} animate={{ opacity: 1, transition: transitions.fast }} style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((v) => {
          const it = items[v.index];
          return (
            <div key={it.kind === 'head' ? it.key : it.f.id} style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
              {it.kind === 'head' ? <Heading item={it} /> : rowOf(it.f)}
            </div>
          );
        })}
      </motion.div>
    );
  } else {
    body = (
      <AnimatePresence initial={false}>
        {items.map((it) => (
          <motion.div
            key={it.kind === 'head' ? it.key : it.f.id}
            layout="position"
            initial={{ opacity: 0 }}
            animate={{ opacity: 1, transition: transitions.base }}
            exit={{ opacity: 0, transition: transitions.exitFast }}
          >
            {it.kind === 'head' ? <Heading item={it} /> : rowOf(it.f)}
          </motion.div>
        ))}
      </AnimatePresence>
    );
  }

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Follow-ups" subtitle={subtitle || undefined}>
        <Tip text={`New follow-up (${shortcutLabel('N')})`}>
          <Button variant="primary" size="md" onClick={openNew}>
            New
            <span aria-hidden className="flex gap-0.5">
              <KeyCap className="border-transparent bg-white/20 text-current">{commandKeyName}</KeyCap>
              <KeyCap className="border-transparent bg-white/20 text-current">N</KeyCap>
            </span>
          </Button>
        </Tip>
      </PageHeader>
      <main aria-label="Follow-ups" className="flex min-h-0 flex-1 flex-col">
        <div ref={scroller} role="grid" aria-label="Follow-ups" className="scrollbar-thin min-h-0 flex-1 overflow-y-auto px-3 py-2">
          {body}
        </div>
        {items.length > 0 && (
          <div aria-label="Keys" className="flex shrink-0 gap-4 border-t border-border px-6 py-2 text-xs text-muted-foreground">
            <Legend cap="E" text="complete" />
            <Legend cap="S" text="snooze" />
            <Legend cap="↵" text="edit" />
            <Legend cap="⌫" text="delete" />
          </div>
        )}
      </main>
      <FollowupDialog open={creating} onOpenChange={setCreating} onSaved={(id) => setCursorId(id)} />
      <FollowupDialog open={editing !== null} onOpenChange={(o) => !o && setEditing(null)} followupId={editing} />
    </div>
  );
}

function Legend({ cap, text }: { cap: string; text: string }) {
  return (
    <span className="flex items-center gap-1.5">
      <KeyCap>{cap}</KeyCap>
      {text}
    </span>
  );
}

function flatten(groups: Group[]): Item[] {
  const out: Item[] = [];
  for (const g of groups) {
    out.push({ kind: 'head', key: g.key, label: g.label, count: g.rows.length });
    for (const f of g.rows) out.push({ kind: 'row', f });
  }
  return out;
}
