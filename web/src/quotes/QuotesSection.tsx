import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { FileText } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Deal, Id } from '../api/types';
import { dealIdsInStage, moveDeal } from '../actions/records';
import { dayLabel } from '../format/dates';
import { Section } from '../records/layout';
import { appStore, useApp } from '../store/appStore';
import { reloadDeal } from '../store/reloads';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import type { Quote } from './model';
import { QuoteEditor, StatusMark, type Party } from './QuoteEditor';
import { formatCents } from './quoteMath';
import { useLatestState } from '../records/useLatest';

// The deal sheet's quotes: the list, newest first, and the editor for the open one.

/** The deal's pipeline's stage of a kind; null when there is none or the deal is there already. */
function targetStage(dealId: Id, kind: 'won' | 'lost') {
  const s = appStore.getState();
  const deal = s.deals.get(dealId);
  const stage = s.stages.find((x) => x.id === deal?.stageId);
  const target = s.stages.find((x) => x.pipelineId === stage?.pipelineId && x.kind === kind);
  return deal && target && target.id !== deal.stageId ? target : null;
}

/** Moves the deal to the end of that stage (a lost stage may ask for a reason). */
function moveToKind(dealId: Id, kind: 'won' | 'lost'): void {
  const target = targetStage(dealId, kind);
  if (!target) return;
  const ids = dealIdsInStage(target.id).filter((x) => x !== dealId);
  void moveDeal(dealId, target.id, ids.at(-1) ?? null, null);
}

const noQuotes: Quote[] = [];

export function QuotesSection({ deal }: { deal: Deal }) {
  const [openId, setOpenId] = useState<Id | null>(null);
  const contactName = useApp((s) => (deal.contactId != null ? s.contacts[s.contactIndex.get(deal.contactId) ?? -1]?.name : undefined));
  const companyName = useApp((s) => (deal.companyId != null ? s.companies.get(deal.companyId)?.name : undefined));
  const party: Party = contactName ? { name: contactName, kind: 'person' } : { name: companyName ?? deal.title, kind: 'company' };
  const dealId = deal.id;

  const { data, set } = useLatestState(async () => ((await api.quotesForDeal(dealId)) as Quote[] | null) ?? [], [dealId], { reset: true });
  const quotes = data ?? noQuotes;
  const setQuotes = useCallback((change: (list: Quote[]) => Quote[]) => set((list) => change(list ?? [])), [set]);
  useEffect(() => setOpenId(null), [dealId]);

  const replace = useCallback((q: Quote) => setQuotes((list) => list.map((x) => (x.id === q.id ? q : x))), [setQuotes]);
  const addOnTop = (q: Quote) => {
    setQuotes((list) => [q, ...list.filter((x) => x.id !== q.id)]);
    setOpenId(q.id);
  };

  const create = async () => {
    try {
      addOnTop((await api.quoteCreate(dealId)) as Quote);
    } catch (e) {
      showError(e);
      return;
    }
    void reloadDeal(dealId);
  };

  const onSaved = useCallback(
    (q: Quote) => {
      replace(q);
      void reloadDeal(dealId);
    },
    [replace, dealId],
  );

  const onStatus = async (q: Quote, status: string) => {
    let r: { quote: Quote; suggest: string | null };
    try {
      r = (await api.quoteSetStatus(q.id, status)) as typeof r;
    } catch (e) {
      showError(e);
      return;
    }
    replace(r.quote);
    await reloadDeal(dealId);
    if (r.suggest === 'win') {
      if (!targetStage(dealId, 'won')) return;
      toast(`${r.quote.number} accepted`, {
        description: 'Mark the deal as won?',
        duration: 10_000,
        action: { label: 'Mark as won', onClick: () => moveToKind(dealId, 'won') },
      });
    } else if (r.suggest === 'lose') {
      if (!targetStage(dealId, 'lost')) return;
      setOpenId(null);
      moveToKind(dealId, 'lost');
    }
  };

  const onDuplicate = async (q: Quote) => {
    try {
      addOnTop((await api.quoteDuplicate(q.id)) as Quote);
    } catch (e) {
      showError(e);
      return;
    }
    toast('New version created');
    void reloadDeal(dealId);
  };

  const open = quotes.find((q) => q.id === openId) ?? null;
  return (
    <Section
      title="Quotes"
      action={
        <Button size="sm" variant="ghost" onClick={() => void create()}>
          New quote
        </Button>
      }
    >
      {quotes.length === 0 ? (
        <p className="text-muted-foreground">No quotes yet</p>
      ) : (
        <ul className="-mx-1.5">
          {quotes.map((q, i) => (
            <li key={q.id}>
              <button
                type="button"
                data-quote-row={q.number}
                onClick={() => setOpenId(q.id)}
                className="flex w-full items-center gap-2 rounded-md px-1.5 py-1 text-left outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
              >
                <FileText size={14} className="shrink-0 text-muted-foreground" aria-hidden />
                <span className={cn('tabular-nums', i === 0 ? 'font-medium' : 'text-muted-foreground')}>{q.number}</span>
                <StatusMark status={q.status} />
                <span className="text-xs text-muted-foreground">{dayLabel(q.issueDate)}</span>
                <span className={cn('ml-auto tabular-nums', i === 0 ? 'font-medium' : 'text-muted-foreground')}>{formatCents(q.totals?.totalCents ?? 0, q.currency)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
      <QuoteEditor quote={open} party={party} onClose={() => setOpenId(null)} onSaved={onSaved} onStatus={(q, s) => void onStatus(q, s)} onDuplicate={(q) => void onDuplicate(q)} />
    </Section>
  );
}
