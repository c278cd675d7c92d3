import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Contact, ContactSummary, Deal, Id } from '../api/types';
import { createDeal, deleteContacts, openCompose, storeContact, updateContact } from '../actions/records';
import { PinnedStrip } from '../activities/PinnedStrip';
import { Timeline } from '../activities/Timeline';
import type { LogKind } from '../activities/kinds';
import { RecordAiMenuItems } from '../assistant/RecordAiMenuItems';
import { AttachmentsPanel } from '../attachments/AttachmentsPanel';
import { mailtoUrl } from '../backend/external';
import { openUrl } from '../backend/transport';
import { ValuesPanel } from '../fields/ValuesPanel';
import { parseMoney } from '../format/money';
import { CompanyPicker, TagPicker } from '../pickers/Pickers';
import { Avatar } from '../records/Avatar';
import { InlineField } from '../records/InlineField';
import { CopyButton, FieldRow, RetainerMark, SavedMark, Section } from '../records/layout';
import { NotesSection, SheetMenu, SheetMenuItem, SheetPanel } from '../records/sheet';
import { appStore, storeActions, useApp } from '../store/appStore';
import { ms } from '../theme/motion';
import { Button } from '../ui/button';
import { CompactDealList } from '../ui/CompactDealList';
import { Tip } from '../ui/tip';
import { firstOpenStage, telUrl } from './list';
import { ScoreBar } from './ScoreBar';
import { SheetFollowups } from '../followups/SheetFollowups';
import { PlansSection } from '../plans/PlansSection';
import { useLatest, useLatestState } from '../records/useLatest';

// A contact beside the list: shown at once from the store's row, completed by `contact_get`.

const lifecycles = ['lead', 'qualified', 'customer', 'archived'];
const sources = ['referral', 'website', 'event', 'cold outreach', 'import', 'other'];
const capital = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const selectClass = 'h-8 rounded-md border border-input bg-background px-1.5 outline-none focus:ring-2 focus:ring-ring';

type Shown = ContactSummary & Partial<Pick<Contact, 'phone' | 'title' | 'notes' | 'custom'>>;

async function openOrSay(url: string) {
  try {
    await openUrl(url);
  } catch (e) {
    showError(e, "Couldn't open that");
  }
}

/** True once two animation frames have passed since `key` last changed. */
function useFramesPassed(key: unknown): boolean {
  const [passed, setPassed] = useState<unknown>(undefined);
  useEffect(() => {
    let frames = 0;
    let raf = 0;
    const tick = () => {
      if (++frames >= 2) setPassed(() => key);
      else raf = requestAnimationFrame(tick);
    };
    raf = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(raf);
  }, [key]);
  return passed === key;
}

export function ContactSheet({ id, kind, onClose }: { id: Id; kind?: LogKind | null; onClose: () => void }) {
  const row = useApp((s) => {
    const i = s.contactIndex.get(id);
    return i === undefined ? undefined : s.contacts[i];
  });
  const { data, set: setFull } = useLatestState(
    async () => {
      const c = await api.contactGet(id);
      storeContact(c);
      return c;
    },
    [id],
    {
      reset: true,
      onError: (e) => {
        showError(e);
        onClose();
      },
    },
  );
  // Until the effect of a new id has run, the answer may still be the previous contact's.
  const full = data?.id === id ? data : null;
  const framesPassed = useFramesPassed(id);
  // The sections below the fields wait two frames, so the sheet slides in first.
  const ready = framesPassed && full !== null;
  const [saved, setSaved] = useState(false);
  const [quickDeal, setQuickDeal] = useState(false);
  const [quickFollowup, setQuickFollowup] = useState(false);
  const dealsRef = useRef<HTMLDivElement>(null);
  const followupsRef = useRef<HTMLDivElement>(null);
  const fullRef = useRef(full);
  fullRef.current = full;

  useEffect(() => {
    storeActions.touchRecent({ kind: 'contact', id });
    setQuickDeal(false);
    setQuickFollowup(false);
  }, [id]);

  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(false), ms.savedHold);
    return () => clearTimeout(t);
  }, [saved]);

  const shown: Shown | undefined = full ?? row;
  if (!shown) return null;

  const commit = async (patch: Partial<Contact>) => {
    const before = fullRef.current;
    if (before) setFull({ ...before, ...patch });
    const answer = await updateContact(id, patch as Record<string, unknown>);
    if (answer) {
      setFull(answer);
      setSaved(true);
    } else if (before) {
      // Only the fields this commit changed go back; another commit may have landed meanwhile.
      setFull((cur) => {
        if (!cur) return cur;
        const back = { ...cur };
        for (const k of Object.keys(patch) as (keyof Contact)[]) (back as Record<string, unknown>)[k] = before[k];
        return back;
      });
    }
  };

  const scrollTo = (el: HTMLElement | null) => el?.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  const phone = full?.phone ?? null;

  return (
    <SheetPanel label="Contact" onClose={onClose}>
      <div className="flex items-start gap-3 border-b border-border p-5">
        <Avatar name={shown.name} kind="person" size="lg" />
        <div className="min-w-0 flex-1 space-y-1">
          <InlineField value={shown.name} label="Name" required onCommit={(t) => void commit({ name: t })} className="-ml-1.5 w-full text-lg font-medium" />
          <div className="flex flex-wrap items-center gap-1.5 text-sm text-muted-foreground">
            <InlineField fit value={shown.title ?? ''} label="Title" placeholder="Add title" onCommit={(t) => void commit({ title: t || null })} />
            <span aria-hidden>·</span>
            <CompanyPicker value={shown.companyId} placeholder="Add company" onChange={(c) => void commit({ companyId: c })} />
            <RetainerMark kind="contact" id={id} />
            <SavedMark saved={saved} />
          </div>
          <div className="flex flex-wrap gap-1.5 pt-1">
            <Button size="sm" variant="outline" disabled={!shown.email} onClick={() => shown.email && void openOrSay(mailtoUrl(shown.email))}>
              Email
            </Button>
            <Button size="sm" variant="outline" disabled={!phone} onClick={() => phone && void openOrSay(telUrl(phone))}>
              Call
            </Button>
            <Button
              size="sm"
              variant="outline"
              onClick={() => {
                setQuickFollowup((o) => !o);
                if (!quickFollowup) requestAnimationFrame(() => scrollTo(followupsRef.current));
              }}
            >
              Follow-up
            </Button>
            <Button
              size="sm"
              variant="outline"
              onClick={() => {
                setQuickDeal((o) => !o);
                if (!quickDeal) requestAnimationFrame(() => scrollTo(dealsRef.current));
              }}
            >
              Deal
            </Button>
            <Tip text="Write an email, from a template or blank">
              <Button size="sm" variant="outline" onClick={() => openCompose(id, null)}>
                Compose
              </Button>
            </Tip>
            <SheetMenu className="min-w-48">
              <RecordAiMenuItems entity="contact" id={id} name={shown.name} />
              <SheetMenuItem
                destructive
                onSelect={() => {
                  onClose();
                  void deleteContacts([id]);
                }}
              >
                Delete contact
              </SheetMenuItem>
            </SheetMenu>
          </div>
        </div>
        <Button size="icon" variant="ghost" aria-label="Close" onClick={onClose}>
          <X size={15} />
        </Button>
      </div>

      <div className="min-h-0 flex-1 space-y-6 overflow-y-auto p-5">
        <div className="space-y-2">
          <FieldRow label="Email">
            <div className="group flex items-center gap-1">
              <InlineField value={shown.email ?? ''} label="Email" placeholder="Add email" onCommit={(t) => void commit({ email: t || null })} className="w-full" />
              {shown.email && (
                <span className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
                  <CopyButton text={shown.email} label="email" />
                </span>
              )}
            </div>
          </FieldRow>
          <FieldRow label="Phone">
            <div className="group flex items-center gap-1">
              <InlineField value={phone ?? ''} label="Phone" placeholder="Add phone" onCommit={(t) => void commit({ phone: t || null })} className="w-full" />
              {phone && (
                <span className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100">
                  <CopyButton text={phone} label="phone" />
                </span>
              )}
            </div>
          </FieldRow>
          <FieldRow label="Lifecycle">
            <select aria-label="Lifecycle" value={shown.lifecycle} onChange={(e) => void commit({ lifecycle: e.target.value })} className={selectClass}>
              {lifecycles.map((l) => (
                <option key={l} value={l}>
                  {capital(l)}
                </option>
              ))}
            </select>
          </FieldRow>
          <FieldRow label="Source">
            <SourceField key={id} value={shown.source} onCommit={(s) => void commit({ source: s })} />
          </FieldRow>
          <FieldRow label="Score">
            <ScoreBar contactId={id} score={row?.score ?? shown.score} />
          </FieldRow>
          <FieldRow label="Tags">
            <TagPicker value={shown.tagIds} onChange={(tagIds) => void commit({ tagIds })} />
          </FieldRow>
        </div>
        {ready && full && (
          <>
            <PinnedStrip contactId={id} />
            <ValuesPanel entity="contact" id={id} custom={full.custom} />
            <NotesSection
              key={`n${id}`}
              initial={full.notes ?? ''}
              placeholder="Anything worth remembering"
              save={async (t) => {
                try {
                  await api.contactUpdate(full.id, { notes: t || null });
                } catch (e) {
                  showError(e);
                }
              }}
            />
            <div ref={dealsRef}>
              <Deals contact={full} quick={quickDeal} onQuickDone={() => setQuickDeal(false)} />
            </div>
            <div ref={followupsRef}>
              <SheetFollowups
                field="contactId"
                id={id}
                withNote
                placeholder="When? tomorrow, +3d, next mon 9am ↵"
                input={(dueAt, note) => ({ contactId: id, dueAt, note: note || null })}
                quick={quickFollowup}
                onQuickDone={() => setQuickFollowup(false)}
              />
            </div>
            <PlansSection contactId={id} dealId={null} />
            <AttachmentsPanel entity="contact" recordId={id} />
            <Section title="Timeline">
              <Timeline contactId={id} kind={kind} />
            </Section>
          </>
        )}
      </div>
    </SheetPanel>
  );
}

function SourceField({ value, onCommit }: { value: string | null; onCommit: (s: string | null) => void }) {
  const [text, setText] = useState(value ?? '');
  useEffect(() => setText(value ?? ''), [value]);
  return (
    <>
      <input
        aria-label="Source"
        list="contact-sources"
        placeholder="Add source"
        value={text}
        onChange={(e) => setText(e.target.value)}
        onBlur={() => {
          const t = text.trim();
          if (t !== (value ?? '')) onCommit(t || null);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            e.currentTarget.blur();
          }
        }}
        className="h-8 w-full rounded-md border border-transparent bg-transparent px-1.5 outline-none hover:border-border focus:border-input focus:ring-2 focus:ring-ring"
      />
      <datalist id="contact-sources">
        {sources.map((s) => (
          <option key={s} value={s} />
        ))}
      </datalist>
    </>
  );
}

const noDeals: Deal[] = [];

function Deals({ contact, quick, onQuickDone }: { contact: Contact; quick: boolean; onQuickDone: () => void }) {
  const storeDeals = useApp((s) => s.deals);
  const loaded = useLatest(async () => (await api.dealsForContact(contact.id)) ?? [], [contact.id], { reset: true }) ?? noDeals;
  const [title, setTitle] = useState('');
  const [value, setValue] = useState('');
  const list = useMemo(() => {
    const m = new Map<Id, Deal>(loaded.map((d) => [d.id, storeDeals.get(d.id) ?? d]));
    for (const d of storeDeals.values()) if (d.contactId === contact.id) m.set(d.id, d);
    return [...m.values()].filter((d) => d.contactId === contact.id).sort((a, b) => b.createdAt - a.createdAt || b.id - a.id);
  }, [loaded, storeDeals, contact.id]);
  const add = async () => {
    const t = title.trim();
    if (!t) return;
    const stage = firstOpenStage(appStore.getState().stages);
    if (!stage) return;
    const d = await createDeal({ title: t, stageId: stage.id, contactId: contact.id, companyId: contact.companyId, valueCents: parseMoney(value) ?? 0 });
    if (d) {
      setTitle('');
      setValue('');
      onQuickDone();
    }
  };
  let body: ReactNode = null;
  if (list.length > 0) body = <CompactDealList deals={list} />;
  else if (!quick) body = <p className="text-muted-foreground">No deals</p>;
  return (
    <Section title="Deals" count={list.length}>
      {body}
      {quick && (
        <form
          className="flex gap-2"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <input
            autoFocus
            aria-label="Deal title"
            placeholder="Deal title"
            value={title}
            onChange={(e) => setTitle(e.target.value)}
            className="h-8 min-w-0 flex-1 rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring"
          />
          <input
            aria-label="Value"
            placeholder="Value"
            value={value}
            onChange={(e) => setValue(e.target.value)}
            className="h-8 w-24 rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring"
          />
          <Button type="submit" size="md" variant="primary">
            Add
          </Button>
        </form>
      )}
    </Section>
  );
}
