import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { Link, useNavigate } from 'react-router';
import { startOfDay } from 'date-fns';
import { Check, Sparkles, X } from 'lucide-react';
import type { Deal, Followup, Id } from '../api/types';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { setSetting } from '../actions/records';
import { PageHeader } from '../shell/PageHeader';
import { FollowupDialog } from '../followups/FollowupDialog';
import { FollowupRow, followupRowHeight, type FollowupRowHandlers } from '../followups/FollowupRow';
import { formatMoney } from '../format/money';
import { shortcutLabel } from '../platform';
import { Avatar } from '../records/Avatar';
import { EmptyState } from '../records/layout';
import { appStore, applyBootstrap, contactById, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { CountUp } from '../ui/motion';
import { Tip } from '../ui/tip';
import {
  attentionShown,
  briefingTitle,
  dealPerson,
  dealsTodayMemo,
  dealWord,
  dueFollowups,
  dueSubtitle,
  readTodayPipeline,
  segmentTip,
  stageShade,
  stepsLeft,
  storeTodayPipeline,
  todayScope,
  todayTitle,
  wholeMoney,
  type AttentionRow,
  type DealsToday,
  type Steps,
} from './today';
import { useLatest } from '../records/useLatest';

// The first screen: what is due today, the deals that need a nudge, the open pipeline value, a
// checklist for a new database and the link to the daily briefing. Everything but the briefing
// and the sample data comes from the store.

/** The current minute, moving on at each minute's start, so due groups and ages stay true. */
function useMinute(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    let t: ReturnType<typeof setTimeout>;
    const arm = () => {
      t = setTimeout(
        () => {
          setNow(new Date());
          arm();
        },
        60_000 - (Date.now() % 60_000) + 50,
      );
    };
    arm();
    return () => clearTimeout(t);
  }, []);
  return now;
}

export function TodayScreen() {
  const now = useMinute();
  const loaded = useApp((s) => s.loaded);
  const followups = useApp((s) => s.followups);
  const pipelines = useApp((s) => s.pipelines);
  const active = useMemo(() => pipelines.filter((p) => !p.archivedAt), [pipelines]);
  const [stored, setStored] = useState(readTodayPipeline);
  const scope = todayScope(stored, active);
  const deals = useApp((s) => s.deals);
  const stages = useApp((s) => s.stages);
  const dealStageSince = useApp((s) => s.dealStageSince);
  const dealActivity = useApp((s) => s.dealActivity);
  const staleSetting = useApp((s) => s.settings.staleDealDays);
  const dismissed = useApp((s) => s.settings.onboardingDismissed === 'true');

  const due = useMemo(() => dueFollowups(followups.values(), now), [followups, now]);
  const today = dealsTodayMemo({ deals, stages, followups, dealStageSince, dealActivity, staleSetting, scope }, now);
  const dueCount = due.overdue.length + due.later.length;
  const empty = dueCount === 0 && today.attention.length === 0 && today.openCount === 0;

  const choose = (v: string) => {
    setStored(v);
    storeTodayPipeline(v);
  };

  return (
    <div className="flex h-full flex-col">
      <PageHeader title={todayTitle(now)} subtitle={loaded ? dueSubtitle(due) : undefined}>
        {active.length >= 2 && (
          <select
            aria-label="Pipeline for deal totals"
            value={scope === null ? 'all' : String(scope)}
            onChange={(e) => choose(e.target.value)}
            className="h-8 rounded-md border border-input bg-background px-2 text-sm outline-none focus:ring-2 focus:ring-ring"
          >
            <option value="all">All pipelines</option>
            {active.map((p) => (
              <option key={p.id} value={String(p.id)}>
                {p.name}
              </option>
            ))}
          </select>
        )}
      </PageHeader>
      <main aria-label="Today" className="scrollbar-thin min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex max-w-[56rem] flex-col gap-6 px-6 py-6">
          {loaded && !dismissed && <Checklist />}
          <BriefingLink now={now} />
          {empty ? (
            <EmptyState text={dismissed ? 'Nothing due and no deals need attention' : 'Follow-ups and deals that need you will show here'} />
          ) : (
            <>
              {today.lead !== null && <PipelineSnapshot today={today} />}
              <DueSection overdue={due.overdue} later={due.later} now={now} />
              {today.attention.length > 0 && <AttentionSection rows={today.attention} />}
            </>
          )}
        </div>
      </main>
    </div>
  );
}

function SectionHead({ title, count, link, to, shortcut }: { title: string; count: number; link: string; to: string; shortcut: string }) {
  return (
    <div className="mb-2 flex items-baseline gap-2">
      <h2 className="text-sm font-medium">{title}</h2>
      <CountUp value={count} className="text-xs text-muted-foreground" />
      <div className="flex-1" />
      <Tip text={shortcut}>
        <Link to={to} className="text-xs text-muted-foreground hover:text-foreground">
          {link}
        </Link>
      </Tip>
    </div>
  );
}

function DueSection({ overdue, later, now }: { overdue: Followup[]; later: Followup[]; now: Date }) {
  const [snoozeFor, setSnoozeFor] = useState<Id | null>(null);
  const [editing, setEditing] = useState<Id | null>(null);
  const fresh = useApp((s) => s.fresh);
  const handlers = useRef<FollowupRowHandlers>({
    select: (_e, id) => setEditing(id),
    // One snooze menu at a time: opening another closes the first.
    snoozeOpenChange: (id, open) => setSnoozeFor((cur) => (open ? id : cur === id ? null : cur)),
  }).current;
  const rows = useMemo(() => [...overdue, ...later], [overdue, later]);
  const t = Math.floor(now.getTime() / 1000);
  // Every row here is due by the end of today: those from today show their clock time.
  const dayStart = Math.floor(startOfDay(now).getTime() / 1000);
  return (
    <section aria-label="Due today and overdue">
      <SectionHead title="Due today and overdue" count={rows.length} link="All follow-ups" to="/followups" shortcut={shortcutLabel('5')} />
      {rows.length === 0 ? (
        <p className="px-3 py-2 text-sm text-muted-foreground">Nothing due today</p>
      ) : (
        <DueRows
          rows={rows}
          row={(f) => (
            <div key={f.id} className={cn(fresh.has(`followup:${f.id}`) && 'flash-new')}>
              <FollowupRow followup={f} cursor={false} snoozeOpen={snoozeFor === f.id} overdue={f.dueAt < t} dueToday={f.dueAt >= dayStart} handlers={handlers} />
            </div>
          )}
        />
      )}
      <FollowupDialog open={editing !== null} onOpenChange={(o) => !o && setEditing(null)} followupId={editing} />
    </section>
  );
}

// Beyond this many rows the list scrolls in a box of its own and renders only what shows.
const dueRowsShownWhole = 50;

function DueRows({ rows, row }: { rows: Followup[]; row: (f: Followup) => ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const virtual = rows.length > dueRowsShownWhole;
  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => box.current,
    estimateSize: () => followupRowHeight,
    overscan: 8,
  });
  if (!virtual) {
    return (
      <div role="grid" aria-label="Due today and overdue" className="rounded-lg border border-border p-1">
        {rows.map(row)}
      </div>
    );
  }
  return (
    <div
      ref={box}
      role="grid"
      aria-label="Due today and overdue"
      aria-rowcount={rows.length}
      className="scrollbar-thin max-h-[60vh] overflow-y-auto rounded-lg border border-border p-1"
    >
      <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
        {virtualizer.getVirtualItems().map((v) => (
          <div key={rows[v.index].id} style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
            {row(rows[v.index])}
          </div>
        ))}
      </div>
    </div>
  );
}

function AttentionSection({ rows }: { rows: AttentionRow[] }) {
  return (
    <section aria-label="Deals needing attention">
      <SectionHead title="Deals needing attention" count={rows.length} link="Pipeline" to="/pipeline" shortcut={shortcutLabel('4')} />
      <ul className="flex flex-col rounded-lg border border-border p-1">
        {rows.slice(0, attentionShown).map((r) => (
          <AttentionItem key={r.deal.id} deal={r.deal} reason={r.reason} warn={r.warn} />
        ))}
      </ul>
    </section>
  );
}

const AttentionItem = memo(function AttentionItem({ deal, reason, warn }: { deal: Deal; reason: string; warn: boolean }) {
  const navigate = useNavigate();
  const companies = useApp((s) => s.companies);
  // Re-read when the contacts change: a renamed contact shows its new name.
  useApp((s) => s.contacts);
  const person = dealPerson(deal, contactById, companies);
  return (
    <li>
      <button
        type="button"
        onClick={() => navigate(`/pipeline?deal=${deal.id}`)}
        className="flex w-full items-center gap-3 rounded-md px-3 py-2 text-left outline-none hover:bg-accent focus-visible:bg-accent"
      >
        {person ? <Avatar name={person.name} kind={person.kind} size="md" /> : <span className="h-8 w-8 shrink-0" />}
        <span className="min-w-0 flex-1">
          <span className="block truncate">
            {deal.title}
            {person && <span className="text-muted-foreground"> · {person.name}</span>}
          </span>
          <span className={cn('block truncate text-xs', warn ? 'text-warning' : 'text-muted-foreground')}>{reason}</span>
        </span>
        <span className="shrink-0 text-sm tabular-nums">{deal.valueCents === 0 ? '' : formatMoney(deal.valueCents, deal.currency)}</span>
      </button>
    </li>
  );
});

function PipelineSnapshot({ today }: { today: DealsToday }) {
  const navigate = useNavigate();
  const lead = today.lead!;
  const leadTotal = today.totals[0][1];
  const others = today.totals.slice(1);
  const listed = today.stageValues;
  const sum = listed.reduce((a, v) => a + v.cents, 0);
  return (
    <section aria-label={`Open ${lead} value by stage`} className="flex flex-wrap gap-6 rounded-lg border border-border p-4">
      <div className="flex min-w-48 flex-col gap-1">
        <span className="text-xs text-muted-foreground">Open value · {lead}</span>
        <CountUp value={Math.round(leadTotal / 100)} format={(v) => wholeMoney(Math.round(v) * 100, lead)} className="text-2xl font-semibold" />
        <span className="text-sm text-muted-foreground">
          {today.openCount} open {dealWord(today.openCount)}
        </span>
        {others.map(([cur, cents]) => (
          <span key={cur} className="text-xs text-muted-foreground">
            Also open in {cur} <span className="tabular-nums">{wholeMoney(cents, cur)}</span>
          </span>
        ))}
      </div>
      <div className="min-w-64 flex-1">
        <table className="w-full text-sm">
          <tbody>
            {listed.map((v, i) => {
              const last = i === listed.length - 1;
              return (
                <tr key={v.stage.id}>
                  <td className="w-4 py-0.5">
                    <span aria-hidden className="inline-block h-2.5 w-2.5 rounded-sm" style={{ background: stageShade(i, listed.length) }} />
                  </td>
                  <td className="py-0.5">{v.stage.name}</td>
                  <td className="py-0.5 text-muted-foreground tabular-nums">
                    {v.count} {dealWord(v.count)}
                  </td>
                  <td className={cn('py-0.5 text-right tabular-nums', last && 'font-semibold text-brand')}>{wholeMoney(v.cents, lead)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {listed.length >= 2 && sum > 0 && (
          <div className="mt-3 flex h-2 w-full overflow-hidden rounded-full" role="group" aria-label="Open value by stage">
            {listed.map((v, i) => (
              <Tip key={v.stage.id} text={segmentTip(v, lead)}>
                <button
                  type="button"
                  aria-label={segmentTip(v, lead)}
                  onClick={() => navigate('/pipeline')}
                  className="h-full outline-none"
                  style={{ width: `${(v.cents / sum) * 100}%`, background: stageShade(i, listed.length) }}
                />
              </Tip>
            ))}
          </div>
        )}
      </div>
    </section>
  );
}

function BriefingLink({ now }: { now: Date }) {
  const on = useApp((s) => s.settings.aiEnabled === 'true' && s.settings.aiBriefingEnabled === 'true');
  const title = briefingTitle(now);
  const threadId = useLatest(
    on
      ? async () => {
          const list = await api.aiThreadList(title);
          return (Array.isArray(list) ? (list as { id: Id; title: string | null }[]).find((t) => t.title === title)?.id : undefined) ?? null;
        }
      : null,
    [on, title],
    { reset: true, onError: () => {} },
  );
  if (!on || threadId === null) return null;
  return (
    <Link to={`/assistant/${threadId}`} className="flex items-center gap-2 self-start rounded-lg border border-border bg-brand-soft px-3 py-2 text-sm text-brand hover:opacity-90">
      <Sparkles size={14} aria-hidden />
      Today's briefing is ready
    </Link>
  );
}

function Checklist() {
  const steps: Steps = {
    contact: useApp((s) => s.contacts.length > 0),
    deal: useApp((s) => s.deals.size > 0),
    followup: useApp((s) => s.followups.size > 0),
  };
  const left = stepsLeft(steps);
  // Done at the first render: the flag is stored and nothing shows.
  const [doneAtStart] = useState(left === 0);
  const [busy, setBusy] = useState(false);
  const finished = useRef(false);
  finished.current = left === 0;
  useEffect(() => {
    if (doneAtStart) void setSetting('onboardingDismissed', 'true');
  }, [doneAtStart]);
  // Finished while on screen: leaving the view puts it away for good.
  useEffect(
    () => () => {
      if (finished.current && !doneAtStart && appStore.getState().settings.onboardingDismissed !== 'true') {
        void setSetting('onboardingDismissed', 'true');
      }
    },
    [doneAtStart],
  );
  const hide = () => void setSetting('onboardingDismissed', 'true');
  if (doneAtStart) return null;
  if (left === 0) {
    return (
      <div className="flex items-center gap-3 rounded-lg border border-border px-4 py-3 text-sm">
        <Check size={16} className="text-success" aria-hidden />
        <span className="flex-1">Setup done: contacts, a deal and a follow-up are in</span>
        <Button size="sm" variant="ghost" onClick={hide}>
          Hide
        </Button>
      </div>
    );
  }
  const sample = async () => {
    setBusy(true);
    try {
      await api.sampleDataAdd();
      applyBootstrap(await api.bootstrap());
    } catch (e) {
      showError(e, "Couldn't add the sample data");
    } finally {
      setBusy(false);
    }
  };
  const items: [string, boolean, string][] = [
    ['Import or add your contacts', steps.contact, '/contacts'],
    ['Add a deal to the pipeline', steps.deal, '/pipeline'],
    ['Set a follow-up', steps.followup, '/followups'],
  ];
  return (
    <section aria-label="Get started" className="relative rounded-lg border border-border p-4">
      <div className="mb-3 flex items-baseline gap-2">
        <h2 className="text-sm font-medium">Get started</h2>
        <span className="text-xs text-muted-foreground">{left} of 3 left</span>
      </div>
      <button type="button" aria-label="Hide the checklist" onClick={hide} className="absolute right-3 top-3 rounded-md p-1 text-muted-foreground hover:bg-accent">
        <X size={14} />
      </button>
      <ul className="flex flex-col gap-1">
        {items.map(([label, done, to]) => (
          <li key={label}>
            <Link to={to} className="flex items-center gap-2 rounded-md px-1 py-1 text-sm hover:bg-accent">
              <span aria-hidden className={cn('flex h-4 w-4 items-center justify-center rounded-full border', done ? 'border-success bg-success text-white' : 'border-border')}>
                {done && <Check size={11} />}
              </span>
              <span className={cn(done && 'text-muted-foreground line-through')}>{label}</span>
              {done && <span className="sr-only">(done)</span>}
            </Link>
          </li>
        ))}
      </ul>
      {!steps.contact && (
        <div className="mt-3 flex items-center gap-3">
          <Button size="sm" variant="primary" disabled={busy} onClick={() => void sample()}>
            Explore with sample data
          </Button>
          <span className="text-xs text-muted-foreground">Remove it any time in Settings</span>
        </div>
      )}
    </section>
  );
}
