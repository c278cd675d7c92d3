import { useEffect, useMemo } from 'react';
import { useNavigate } from 'react-router';
import { X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Company, Deal, Id } from '../api/types';
import { deleteCompany, updateCompany } from '../actions/records';
import { RecordAiMenuItems } from '../assistant/RecordAiMenuItems';
import { AttachmentsPanel } from '../attachments/AttachmentsPanel';
import { openUrl } from '../backend/transport';
import { ValuesPanel } from '../fields/ValuesPanel';
import { Avatar } from '../records/Avatar';
import { InlineField } from '../records/InlineField';
import { RetainerMark, Section } from '../records/layout';
import { useLatest } from '../records/useLatest';
import { NotesSection, SheetMenu, SheetMenuItem, SheetPanel } from '../records/sheet';
import { appStore, storeActions, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { CompactDealList } from '../ui/CompactDealList';
import { websiteUrl } from './list';
import { companyStats, openValueText } from './stats';

// A company beside the list: shown at once from the store, its deals loaded by `company_get`.

type Detail = { company: Company; deals: Deal[] };

export function CompanySheet({ id, onClose }: { id: Id; onClose: () => void }) {
  const stored = useApp((s) => s.companies.get(id));
  // Every currency, as the list shows it; the backend's figure counts the default currency only.
  const openValue = useApp((s) => openValueText(companyStats(s), id));
  useEffect(() => {
    storeActions.touchRecent({ kind: 'company', id });
  }, [id]);
  const detail = useLatest<Detail>(
    async () => {
      const d = await api.companyGet(id);
      return { company: d.company, deals: (d.deals as Deal[] | null) ?? [] };
    },
    [id],
    {
      reset: true,
      onError: (e) => {
        showError(e);
        // Nothing to show without the store's copy either.
        if (!appStore.getState().companies.has(id)) onClose();
      },
    },
  );

  const company = stored ?? detail?.company;
  if (!company) return null;
  const commit = (patch: Partial<Company>) => void updateCompany(id, patch as Record<string, unknown>);
  const website = company.website ?? '';

  return (
    <SheetPanel label="Company" onClose={onClose}>
      <div className="flex items-start gap-3 border-b border-border p-5">
        <Avatar name={company.name} kind="company" size="lg" />
        <div className="min-w-0 flex-1 space-y-1">
          <InlineField value={company.name} label="Name" required onCommit={(t) => commit({ name: t })} className="-ml-1.5 w-full text-lg font-medium" />
          <div className="flex flex-wrap items-center gap-1.5 text-sm text-muted-foreground">
            <InlineField fit value={website} label="Website" placeholder="Add website" onCommit={(t) => commit({ website: t || null })} />
            <RetainerMark kind="company" id={id} />
          </div>
          <div className="flex flex-wrap gap-1.5 pt-1">
            <Button
              size="sm"
              variant="outline"
              disabled={!website.trim()}
              onClick={() =>
                openUrl(websiteUrl(website)).catch((e) => {
                  showError(e, "Couldn't open that");
                })
              }
            >
              Website
            </Button>
            <SheetMenu className="min-w-48">
              <RecordAiMenuItems entity="company" id={id} name={company.name} />
              <SheetMenuItem
                destructive
                onSelect={() => {
                  onClose();
                  void deleteCompany(id);
                }}
              >
                Delete company
              </SheetMenuItem>
            </SheetMenu>
          </div>
        </div>
        <Button size="icon" variant="ghost" aria-label="Close" onClick={onClose}>
          <X size={15} />
        </Button>
      </div>

      <div className="min-h-0 flex-1 space-y-6 overflow-y-auto p-5">
        <ValuesPanel entity="company" id={id} custom={company.custom ?? null} shownText={{ open_deal_value: openValue || '—' }} />
        {detail && <NotesSection initial={detail.company.notes ?? ''} placeholder="Anything worth remembering" save={(t) => updateCompany(id, { notes: t || null })} />}
        <AttachmentsPanel entity="company" recordId={id} />
        <Contacts id={id} />
        <Section title="Deals" count={detail?.deals.length ?? 0}>
          {detail && <Deals loaded={detail.deals} />}
        </Section>
      </div>
    </SheetPanel>
  );
}

/** The company's contacts from the shared grouping (at most 200), each opening its sheet. */
function Contacts({ id }: { id: Id }) {
  const group = useApp((s) => companyStats(s).contacts.get(id));
  const navigate = useNavigate();
  return (
    <Section title="Contacts" count={group?.count ?? 0}>
      {group && group.rows.length > 0 ? (
        <ul className="divide-y divide-border overflow-hidden rounded-lg border border-border">
          {group.rows.map((c) => (
            <li key={c.id}>
              <button type="button" onClick={() => navigate(`/contacts/${c.id}`)} className="flex h-10 w-full items-center gap-2 px-3 text-left hover:bg-accent">
                <Avatar name={c.name} kind="person" size="sm" />
                <span className="min-w-0 truncate">{c.name}</span>
                <span className="ml-auto min-w-0 truncate text-muted-foreground">{c.email ?? ''}</span>
              </button>
            </li>
          ))}
        </ul>
      ) : (
        <p className="text-muted-foreground">No contacts at this company</p>
      )}
    </Section>
  );
}

/** The deals `company_get` answered, each shown as the store has it now. */
function Deals({ loaded }: { loaded: Deal[] }) {
  const storeDeals = useApp((s) => s.deals);
  const list = useMemo(() => loaded.map((d) => storeDeals.get(d.id) ?? d), [loaded, storeDeals]);
  return list.length > 0 ? <CompactDealList deals={list} /> : <p className="text-muted-foreground">No deals</p>;
}
