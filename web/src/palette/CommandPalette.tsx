import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { Command } from 'cmdk';
import { Dialog as RDialog } from 'radix-ui';
import {
  ArrowLeft,
  Briefcase,
  Building2,
  CalendarPlus,
  Copy,
  FileText,
  KanbanSquare,
  LayoutList,
  Mail,
  MessageSquare,
  Phone,
  Play,
  Sparkles,
  StickyNote,
  User,
  Users,
  Zap,
} from 'lucide-react';
import type { Company, Deal, Id } from '../api/types';
import { appActions, runAction, useAction, type AppAction } from '../actions/registry';
import { openCompose, startPlan } from '../actions/records';
import { viewRoute } from '../shell/nav';
import { recordContextOf } from '../assistant/recordContext';
import { openAssistantPanel } from '../assistant/assistantStore';
import { FollowupDialog } from '../followups/FollowupDialog';
import { formatMoney } from '../format/money';
import { api } from '../api/client';
import { Avatar } from '../records/Avatar';
import { useLatest } from '../records/useLatest';
import { contactById, setBoardPipeline, useApp, type RecentRecord } from '../store/appStore';
import { keepOpen, useModal } from '../ui/dialog';
import { KeyCap } from '../ui/KeyCap';
import {
  actionTitle,
  idOrdered,
  matchActions,
  matchCompanies,
  matchDeals,
  matchPipelines,
  matchPlans,
  matchViews,
  offersAsk,
  offersCompose,
  paletteContext,
  paletteQuery,
  viewLabel,
} from './match';

// One search box over the window: records, pipelines, views and actions from the store, contacts
// from the backend, actions for the contact or deal on screen, and questions for the assistant.

const companiesById = idOrdered<Company>();
const dealsById = idOrdered<Deal>();

const itemClass = 'flex cursor-default items-center gap-2.5 rounded-md px-2.5 py-2 text-sm outline-none data-[selected=true]:bg-accent';
const groupClass =
  '[&_[cmdk-group-heading]]:px-2.5 [&_[cmdk-group-heading]]:pb-1 [&_[cmdk-group-heading]]:pt-2 [&_[cmdk-group-heading]]:text-xs [&_[cmdk-group-heading]]:text-muted-foreground';

const actionIcons: Record<string, typeof Zap> = {
  'go.contacts': Users,
  'go.companies': Building2,
  'go.pipeline': KanbanSquare,
  'go.deals': Briefcase,
  'go.assistant': Sparkles,
  'assistant.panel': Sparkles,
  'new.contact': User,
  'new.deal': Briefcase,
  'new.followup': CalendarPlus,
};

function Hint({ children }: { children: ReactNode }) {
  return <span className="ml-auto shrink-0 truncate pl-3 text-xs text-muted-foreground">{children}</span>;
}

export function CommandPalette() {
  const [open, setOpen] = useState(false);
  const [followupFor, setFollowupFor] = useState<Id | null>(null);
  useAction('palette', () => setOpen((o) => !o));
  const modal = useModal(open);
  return (
    <>
      <RDialog.Root open={open} onOpenChange={setOpen} modal={modal}>
        <RDialog.Portal>
          <RDialog.Overlay className="fixed inset-0 z-40 bg-black/20" />
          <RDialog.Content
            aria-describedby={undefined}
            {...keepOpen}
            className="fixed left-1/2 top-[18%] z-50 w-[min(640px,calc(100vw-2rem))] -translate-x-1/2 overflow-hidden rounded-xl border border-border bg-popover text-foreground shadow-2xl outline-none"
          >
            <RDialog.Title className="sr-only">Command palette</RDialog.Title>
            {/* Mounted while open only: every opening starts at root with an empty query. */}
            {open && (
              <PaletteBody
                close={() => setOpen(false)}
                addFollowup={(id) => {
                  setOpen(false);
                  setFollowupFor(id);
                }}
              />
            )}
          </RDialog.Content>
        </RDialog.Portal>
      </RDialog.Root>
      <FollowupDialog open={followupFor !== null} onOpenChange={(o) => !o && setFollowupFor(null)} defaultContactId={followupFor} />
    </>
  );
}

const none: Id[] = [];

/** Contacts matching the text in the backend; a failure finds none. */
function useContactSearch(text: string, enabled: boolean): Id[] {
  const trimmed = text.trim();
  const found = useLatest(
    enabled && trimmed !== ''
      ? () =>
          api.contactsSearch({ query: trimmed, limit: 8 }).then(
            (r) => r?.ids ?? [],
            () => [],
          )
      : null,
    [trimmed, enabled],
  );
  return found ?? none;
}

function PaletteBody({ close, addFollowup }: { close: () => void; addFollowup: (contactId: Id) => void }) {
  const navigate = useNavigate();
  const location = useLocation();
  const [text, setText] = useState('');
  const [contactMode, setContactMode] = useState<Id | null>(null);
  const root = contactMode === null;
  const q = paletteQuery(text);

  const companies = useApp((s) => s.companies);
  const deals = useApp((s) => s.deals);
  const pipelines = useApp((s) => s.pipelines);
  const views = useApp((s) => s.views);
  const plans = useApp((s) => s.plans);
  const recent = useApp((s) => s.recent);
  const aiEnabled = useApp((s) => s.settings.aiEnabled === 'true');
  // Contact rows are read by id below; a store change re-renders with the new summaries.
  useApp((s) => s.contacts);
  const found = useContactSearch(text, root);

  const ctx = useMemo(() => paletteContext(location.pathname, location.search), [location.pathname, location.search]);
  const hasCtx = ctx.contactId !== null || ctx.dealId !== null;
  const active = useMemo(() => pipelines.filter((p) => !p.archivedAt), [pipelines]);

  const go = (to: string) => {
    close();
    navigate(to);
  };
  const input = useRef<HTMLInputElement>(null);
  const toContactMode = (id: Id) => {
    setText('');
    setContactMode(id);
  };
  // A click on an item or on Back leaves the focus in the input, where typing and Backspace act.
  useEffect(() => input.current?.focus(), [contactMode]);
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Backspace' && text === '' && !root) {
      e.preventDefault();
      setContactMode(null);
    }
  };

  const modeContact = root ? undefined : contactById(contactMode);
  let body: ReactNode;
  if (!root) {
    body = modeContact && (
      <Command.Group heading={modeContact.name} className={groupClass}>
        <Item value="ctx-open" icon={<User size={15} />} onSelect={() => go(`/contacts/${modeContact.id}`)}>
          Open contact
        </Item>
        <Item value="ctx-followup" icon={<CalendarPlus size={15} />} onSelect={() => addFollowup(modeContact.id)}>
          Add follow-up
        </Item>
        <Item value="ctx-call" icon={<Phone size={15} />} onSelect={() => go(`/contacts/${modeContact.id}?log=call`)}>
          Log call
        </Item>
        <Item value="ctx-email" icon={<Mail size={15} />} onSelect={() => go(`/contacts/${modeContact.id}?log=email`)}>
          Log email
        </Item>
        <Item value="ctx-meeting" icon={<Users size={15} />} onSelect={() => go(`/contacts/${modeContact.id}?log=meeting`)}>
          Log meeting
        </Item>
        <Item value="ctx-note" icon={<StickyNote size={15} />} onSelect={() => go(`/contacts/${modeContact.id}?log=note`)}>
          Add note
        </Item>
        {modeContact.email && (
          <Item
            value="ctx-copy"
            icon={<Copy size={15} />}
            onSelect={() => {
              void navigator.clipboard?.writeText(modeContact.email!).catch(() => {});
              close();
            }}
          >
            Copy email
            <Hint>{modeContact.email}</Hint>
          </Item>
        )}
      </Command.Group>
    );
  } else {
    const recentRows = q === '' ? recent.flatMap((r) => recentItem(r, companies, deals, { toContactMode, go })) : [];
    const contacts = q === '' ? [] : found.flatMap((id) => contactById(id) ?? []);
    const companyRows = matchCompanies(companiesById(companies), q);
    const dealRows = matchDeals(dealsById(deals), q);
    const pipelineRows = matchPipelines(active, q);
    const compose = hasCtx && offersCompose(q);
    const planRows = hasCtx ? matchPlans(plans, q) : [];
    const viewRows = matchViews(views, q);
    const actionRows = matchActions(appActions, q);
    const ask = offersAsk(text, aiEnabled, root);
    body = (
      <>
        {recentRows.length > 0 && (
          <Command.Group heading="Recent" className={groupClass}>
            {recentRows}
          </Command.Group>
        )}
        {contacts.length > 0 && (
          <Command.Group heading="Contacts" className={groupClass}>
            {contacts.map((c) => (
              <Item key={c.id} value={`c-${c.id}`} icon={<Avatar name={c.name} size="xs" />} onSelect={() => toContactMode(c.id)}>
                {c.name}
                {c.email && <Hint>{c.email}</Hint>}
              </Item>
            ))}
          </Command.Group>
        )}
        {companyRows.length > 0 && (
          <Command.Group heading="Companies" className={groupClass}>
            {companyRows.map((c) => (
              <Item key={c.id} value={`co-${c.id}`} icon={<Avatar name={c.name} kind="company" size="xs" />} onSelect={() => go(`/companies/${c.id}`)}>
                {c.name}
              </Item>
            ))}
          </Command.Group>
        )}
        {dealRows.length > 0 && (
          <Command.Group heading="Deals" className={groupClass}>
            {dealRows.map((d) => (
              <Item key={d.id} value={`d-${d.id}`} icon={<Briefcase size={15} />} onSelect={() => go(`/pipeline?deal=${d.id}`)}>
                {d.title}
                <Hint>{formatMoney(d.valueCents, d.currency)}</Hint>
              </Item>
            ))}
          </Command.Group>
        )}
        {pipelineRows.length > 0 && (
          <Command.Group heading="Pipelines" className={groupClass}>
            {pipelineRows.map((p) => (
              <Item
                key={p.id}
                value={`p-${p.id}`}
                icon={<KanbanSquare size={15} />}
                onSelect={() => {
                  setBoardPipeline(p.id);
                  go('/pipeline');
                }}
              >
                Switch to {p.name}
              </Item>
            ))}
          </Command.Group>
        )}
        {(compose || planRows.length > 0) && (
          <Command.Group heading="This record" className={groupClass}>
            {compose && (
              <Item
                value="compose"
                icon={<Mail size={15} />}
                onSelect={() => {
                  close();
                  openCompose(ctx.contactId, ctx.dealId);
                }}
              >
                Compose email…
              </Item>
            )}
            {planRows.map((p) => (
              <Item
                key={p.id}
                value={`plan-${p.id}`}
                icon={<Play size={15} />}
                onSelect={() => {
                  close();
                  void startPlan(p.id, ctx.contactId, ctx.dealId);
                }}
              >
                Start plan “{p.name}”
              </Item>
            ))}
          </Command.Group>
        )}
        {viewRows.length > 0 && (
          <Command.Group heading="Views" className={groupClass}>
            {viewRows.map((v) => (
              <Item key={v.id} value={`v-${v.id}`} icon={<LayoutList size={15} />} onSelect={() => go(viewRoute(v))}>
                {viewLabel(v)}
              </Item>
            ))}
          </Command.Group>
        )}
        {actionRows.length > 0 && (
          <Command.Group heading="Actions" className={groupClass}>
            {actionRows.map((a) => (
              <ActionItem key={a.id} action={a} close={close} />
            ))}
          </Command.Group>
        )}
        {ask && (
          <Command.Group heading="Assistant" className={groupClass}>
            <Item
              value="ask"
              icon={<MessageSquare size={15} />}
              onSelect={() => {
                close();
                openAssistantPanel(recordContextOf(location.pathname, location.search), text.trim());
              }}
            >
              Ask: “{text.trim()}”
            </Item>
          </Command.Group>
        )}
      </>
    );
  }

  return (
    <Command shouldFilter={false} loop label="Command palette" className="flex flex-col">
      <div className="flex items-center gap-2 border-b border-border px-3">
        {!root && (
          <button type="button" aria-label="Back" onClick={() => setContactMode(null)} className="rounded-md p-1 text-muted-foreground hover:bg-accent">
            <ArrowLeft size={15} />
          </button>
        )}
        <Command.Input
          ref={input}
          autoFocus
          value={text}
          onValueChange={setText}
          onKeyDown={onKeyDown}
          placeholder={modeContact ? `Actions for ${modeContact.name}` : 'Search or type a command'}
          className="h-12 flex-1 bg-transparent text-[15px] outline-none"
        />
      </div>
      <Command.List className="scrollbar-thin max-h-[min(420px,60vh)] overflow-y-auto p-1.5">
        <Command.Empty className="px-3 py-6 text-center text-sm text-muted-foreground">No results</Command.Empty>
        {body}
      </Command.List>
    </Command>
  );
}

/** A recent record still in the store as its palette item; nothing for one that is gone. */
function recentItem(r: RecentRecord, companies: Map<Id, Company>, deals: Map<Id, Deal>, on: { toContactMode: (id: Id) => void; go: (to: string) => void }): ReactNode[] {
  if (r.kind === 'contact') {
    const c = contactById(r.id);
    if (!c) return [];
    return [
      <Item key={`r-c-${c.id}`} value={`r-c-${c.id}`} icon={<Avatar name={c.name} size="xs" />} onSelect={() => on.toContactMode(c.id)}>
        {c.name}
        <Hint>
          <KeyCap>↵</KeyCap> actions
        </Hint>
      </Item>,
    ];
  }
  if (r.kind === 'company') {
    const c = companies.get(r.id);
    if (!c) return [];
    return [
      <Item key={`r-co-${c.id}`} value={`r-co-${c.id}`} icon={<Avatar name={c.name} kind="company" size="xs" />} onSelect={() => on.go(`/companies/${c.id}`)}>
        {c.name}
      </Item>,
    ];
  }
  const d = deals.get(r.id);
  if (!d) return [];
  return [
    <Item key={`r-d-${d.id}`} value={`r-d-${d.id}`} icon={<Briefcase size={15} />} onSelect={() => on.go(`/pipeline?deal=${d.id}`)}>
      {d.title}
    </Item>,
  ];
}

function Item({ value, icon, onSelect, children }: { value: string; icon: ReactNode; onSelect: () => void; children: ReactNode }) {
  return (
    <Command.Item value={value} onSelect={onSelect} className={itemClass}>
      <span className="flex w-5 shrink-0 justify-center text-muted-foreground">{icon}</span>
      {children}
    </Command.Item>
  );
}

function ActionItem({ action, close }: { action: AppAction; close: () => void }) {
  const Icon = actionIcons[action.id] ?? (action.group === 'Go to' ? FileText : Zap);
  return (
    <Item
      value={`a-${action.id}`}
      icon={<Icon size={15} />}
      onSelect={() => {
        close();
        // After the palette has closed, so the action's own dialogs and focus land on the page.
        requestAnimationFrame(() => runAction(action.id));
      }}
    >
      {actionTitle(action)}
      {action.shortcut && <Hint>{action.shortcut}</Hint>}
    </Item>
  );
}
