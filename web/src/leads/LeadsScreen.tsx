import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { AlarmClock, Archive, CheckCircle2 } from 'lucide-react';
import { api } from '../api/client';
import type { ContactSummary, Deal, Id } from '../api/types';
import { archiveLead, createFollowup, qualifyLead, updateDeal } from '../actions/records';
import { PageHeader } from '../shell/PageHeader';
import { ScoreBar } from '../contacts/ScoreBar';
import { relativeTime, toSeconds, whenPresets } from '../format/dates';
import { Avatar } from '../records/Avatar';
import { cursorAfterLeaving } from '../records/cursor';
import { EmptyState } from '../records/layout';
import { RecordTable, type Column, type RecordTableHandle } from '../records/RecordTable';
import { useListCursor } from '../records/useListCursor';
import { contactById, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import { KeyCap } from '../ui/KeyCap';
import { inboxRows, pruneActed } from './inbox';
import { useLatest } from '../records/useLatest';

// The triage queue of leads, best score first: qualify, archive or snooze each, mostly from
// the keyboard. Rows acted on leave at once; the next answer of ids decides for good.

const capital = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const inputClass = 'h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring';

type Handlers = { qualify: (id: Id) => void; snooze: (id: Id) => void; archive: (id: Id) => void };

function CompanyCell({ id }: { id: Id | null }) {
  const name = useApp((s) => (id == null ? null : (s.companies.get(id)?.name ?? null)));
  if (!name) return null;
  return (
    <span className="flex min-w-0 items-center gap-2">
      <Avatar name={name} kind="company" size="sm" />
      <span className="truncate">{name}</span>
    </span>
  );
}

function RowActions({ c, on }: { c: ContactSummary; on: Handlers }) {
  const act = (fn: (id: Id) => void) => (e: React.MouseEvent) => {
    e.stopPropagation();
    fn(c.id);
  };
  return (
    <span className="flex justify-end gap-0.5 opacity-0 focus-within:opacity-100 in-aria-selected:opacity-100 in-[[role=row]:hover]:opacity-100">
      <Button size="icon" variant="ghost" aria-label={`Qualify ${c.name} (Q)`} onClick={act(on.qualify)}>
        <CheckCircle2 size={14} />
      </Button>
      <Button size="icon" variant="ghost" aria-label={`Snooze ${c.name} (S)`} onClick={act(on.snooze)}>
        <AlarmClock size={14} />
      </Button>
      <Button size="icon" variant="ghost" aria-label={`Archive ${c.name} (D)`} onClick={act(on.archive)}>
        <Archive size={14} />
      </Button>
    </span>
  );
}

export function LeadsScreen() {
  const navigate = useNavigate();
  const contacts = useApp((s) => s.contacts);
  const [acted, setActed] = useState<ReadonlySet<Id>>(() => new Set());
  const [qualified, setQualified] = useState<Deal | null>(null);
  const [archiving, setArchiving] = useState<ContactSummary | null>(null);
  const [snoozing, setSnoozing] = useState<ContactSummary | null>(null);
  const table = useRef<RecordTableHandle>(null);

  // The inbox order, again whenever the store's contacts change and after each action lands
  // (an answer read while the action was still running holds its id); older answers are dropped.
  const [landed, setLanded] = useState(0);
  const ids = useLatest(async () => (await api.leadInboxIds()) ?? [], [contacts, landed]);
  useEffect(() => {
    if (ids) setActed((a) => pruneActed(a, ids));
  }, [ids]);

  // `contacts` changes whenever a row does; `contactById` reads the same store.
  const rows = useMemo(() => (contacts ? inboxRows(ids ?? [], contactById, acted) : []), [ids, acted, contacts]);
  const rowIds = useMemo(() => rows.map((r) => r.id), [rows]);

  const cursor = useListCursor({
    ids: rowIds,
    enabled: qualified === null && archiving === null && snoozing === null,
    onOpen: (id) => navigate(`/contacts/${id}`),
    keys: {
      q: (id) => handlers.qualify(id),
      d: (id) => handlers.archive(id),
      s: (id) => handlers.snooze(id),
    },
    scrollTo: (i, instant) => table.current?.scrollTo(i, instant),
  });
  const live = useRef({ rowIds, cursorId: cursor.cursorId });
  live.current = { rowIds, cursorId: cursor.cursorId };
  const { setCursorId } = cursor;

  const hide = useCallback(
    (id: Id) => {
      const { rowIds: shown, cursorId } = live.current;
      if (cursorId === id) setCursorId(cursorAfterLeaving(shown, id, (x) => x !== id));
      setActed((a) => new Set(a).add(id));
    },
    [setCursorId],
  );
  const unhide = useCallback((id: Id) => {
    setActed((a) => {
      if (!a.has(id)) return a;
      const next = new Set(a);
      next.delete(id);
      return next;
    });
  }, []);

  const handlers = useRef<Handlers>({
    qualify: () => {},
    snooze: () => {},
    archive: () => {},
  }).current;
  handlers.qualify = (id) => {
    hide(id);
    void qualifyLead(id).then((d) => {
      if (d) {
        setQualified(d);
        setLanded((n) => n + 1);
      } else unhide(id);
    });
  };
  handlers.archive = (id) => {
    const c = contactById(id);
    if (c) setArchiving(c);
  };
  handlers.snooze = (id) => {
    const c = contactById(id);
    if (c) setSnoozing(c);
  };

  const columns = useMemo<Column<ContactSummary>[]>(
    () => [
      {
        id: 'name',
        label: 'Name',
        width: 'minmax(180px, 2fr)',
        cell: (c) => (
          <span className="flex min-w-0 items-center gap-2">
            <Avatar name={c.name} kind="person" size="sm" />
            <span data-lead-name className="truncate">
              {c.name}
            </span>
          </span>
        ),
      },
      { id: 'score', label: 'Score', width: '120px', cell: (c) => <ScoreBar contactId={c.id} score={c.score} /> },
      { id: 'company', label: 'Company', width: 'minmax(140px, 1.4fr)', cell: (c) => <CompanyCell id={c.companyId} /> },
      { id: 'source', label: 'Source', width: 'minmax(100px, 1fr)', className: 'text-muted-foreground', cell: (c) => capital(c.source ?? '') },
      { id: 'added', label: 'Added', width: '152px', className: 'text-muted-foreground', cell: (c) => relativeTime(c.createdAt) },
      { id: 'actions', label: '', width: '112px', align: 'right', cell: (c) => <RowActions c={c} on={handlers} /> },
    ],
    [handlers],
  );

  let body = null;
  if (ids !== null) {
    body =
      rows.length === 0 ? (
        <EmptyState text="No new leads to sort" />
      ) : (
        <RecordTable
          ref={table}
          label="Leads"
          rows={rows}
          columns={columns}
          cursorId={cursor.cursorId}
          selected={cursor.selected}
          onRowClick={cursor.onRowClick}
          version="leads"
          rowHeight={36}
        />
      );
  }

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Leads" subtitle="Best score first">
        <div aria-label="Keys" className="hidden items-center gap-3 text-xs text-muted-foreground lg:flex">
          {(
            [
              ['Q', 'qualify'],
              ['D', 'archive'],
              ['S', 'snooze'],
              ['↵', 'open'],
            ] as const
          ).map(([cap, text]) => (
            <span key={cap} className="flex items-center gap-1.5">
              <KeyCap>{cap}</KeyCap>
              {text}
            </span>
          ))}
        </div>
      </PageHeader>
      <main aria-label="Leads" className="flex min-h-0 flex-1 flex-col">
        <div className="min-h-0 flex-1">{body}</div>
        {ids !== null && rows.length > 0 && (
          <footer className="shrink-0 border-t border-border px-6 py-2 text-xs tabular-nums text-muted-foreground">{`${rows.length.toLocaleString('en-US')} leads`}</footer>
        )}
      </main>
      <QualifiedDialog deal={qualified} onClose={() => setQualified(null)} />
      <ArchiveDialog
        lead={archiving}
        onClose={() => setArchiving(null)}
        onArchive={(c, reason) => {
          setArchiving(null);
          hide(c.id);
          void archiveLead(c.id, reason || undefined).then((ok) => (ok ? setLanded((n) => n + 1) : unhide(c.id)));
        }}
      />
      <SnoozeLeadDialog
        lead={snoozing}
        onClose={() => setSnoozing(null)}
        onPick={(c, dueAt) => {
          setSnoozing(null);
          hide(c.id);
          void createFollowup({ contactId: c.id, dueAt, note: 'Follow up with lead' }).then((f) => (f ? setLanded((n) => n + 1) : unhide(c.id)));
        }}
      />
    </div>
  );
}

function QualifiedDialog({ deal, onClose }: { deal: Deal | null; onClose: () => void }) {
  const where = useApp((s) => {
    if (!deal) return '';
    const stage = s.stages.find((x) => x.id === deal.stageId);
    const pipeline = s.pipelines.find((p) => p.id === stage?.pipelineId);
    return `${pipeline?.name ?? 'Sales'} ▸ ${stage?.name ?? 'Lead'}`;
  });
  const [title, setTitle] = useState('');
  useEffect(() => setTitle(deal?.title ?? ''), [deal]);
  const save = async () => {
    const t = title.trim();
    if (deal && t && t !== deal.title) await updateDeal(deal.id, { title: t });
    onClose();
  };
  return (
    <Dialog open={deal !== null} onOpenChange={(o) => !o && onClose()} title="Qualified" description={`A deal is ready in ${where}. Give it a name, or keep this one`}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
        className="space-y-3"
      >
        <input aria-label="Deal title" autoFocus value={title} onChange={(e) => setTitle(e.target.value)} onFocus={(e) => e.currentTarget.select()} className={inputClass} />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Keep this title
          </Button>
          <Button type="submit" variant="primary">
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function ArchiveDialog({ lead, onClose, onArchive }: { lead: ContactSummary | null; onClose: () => void; onArchive: (c: ContactSummary, reason: string) => void }) {
  const [reason, setReason] = useState('');
  useEffect(() => setReason(''), [lead]);
  return (
    <Dialog open={lead !== null} onOpenChange={(o) => !o && onClose()} title={`Archive ${lead?.name ?? ''}?`} description="They leave the inbox. You can undo this.">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (lead) onArchive(lead, reason.trim());
        }}
        className="space-y-3"
      >
        <input
          aria-label="Reason (optional)"
          placeholder="Reason (optional), e.g. Not a fit"
          autoFocus
          value={reason}
          onChange={(e) => setReason(e.target.value)}
          className={inputClass}
        />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="primary">
            Archive
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

function SnoozeLeadDialog({ lead, onClose, onPick }: { lead: ContactSummary | null; onClose: () => void; onPick: (c: ContactSummary, dueAt: number) => void }) {
  const notifyTime = useApp((s) => s.settings.notifyTime ?? '09:00');
  const presets = lead ? whenPresets(new Date(), notifyTime) : [];
  return (
    <Dialog open={lead !== null} onOpenChange={(o) => !o && onClose()} title="Snooze this lead" description="It leaves the inbox until a follow-up comes due.">
      <div className="flex flex-wrap gap-2">
        {presets.map((p, i) => (
          <Button key={p.label} variant={i === 1 ? 'primary' : 'outline'} autoFocus={i === 1} onClick={() => lead && onPick(lead, toSeconds(p.date))}>
            {p.label}
          </Button>
        ))}
      </div>
    </Dialog>
  );
}
