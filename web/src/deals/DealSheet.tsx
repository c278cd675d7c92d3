import { lazy, Suspense, useEffect, useMemo, useState } from 'react';
import { Briefcase, X } from 'lucide-react';
import { api } from '../api/client';
import type { Deal, Id, Stage } from '../api/types';
import { deleteDeal, dealIdsInStage, moveDeal, openCompose, updateDeal } from '../actions/records';
import { RecordAiMenuItems } from '../assistant/RecordAiMenuItems';
import { dayLabel } from '../format/dates';
import { formatMoney } from '../format/money';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { ContactPicker, CompanyPicker } from '../pickers/Pickers';
import { Avatar } from '../records/Avatar';
import { InlineField } from '../records/InlineField';
import { FieldRow, Section } from '../records/layout';
import { NotesSection, SheetMenu, SheetMenuItem, SheetPanel } from '../records/sheet';
import { SheetFollowups } from '../followups/SheetFollowups';
import { appStore, storeActions, useApp } from '../store/appStore';
import { reloadFollowupsAndPlanRuns } from '../store/reloads';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Collapsible } from '../ui/motion';
import { Tip } from '../ui/tip';
import { weightedCents } from './weighted';
import { billingOf, billingPatch, monthlyShare, readCurrency, readProbability, readValue, valueText, type Billing } from './fields';
import { MoveToPipelineDialog } from './MoveToPipelineDialog';
import { PinnedStrip } from '../activities/PinnedStrip';
import { Timeline } from '../activities/Timeline';
import { AttachmentsPanel } from '../attachments/AttachmentsPanel';
import { ValuesPanel } from '../fields/ValuesPanel';
import { PlansSection } from '../plans/PlansSection';

// Quotes (and their editor) come in a script of their own, fetched when a deal is first opened.
const QuotesSection = lazy(async () => ({ default: (await import('../quotes/QuotesSection')).QuotesSection }));

const inputClass = 'h-8 rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring';
const selectClass = 'h-8 rounded-md border border-input bg-background px-1.5 outline-none focus:ring-2 focus:ring-ring';

/** Loads a deal the store lacks; renders nothing until it is there (or ever, when it cannot load). */
export function DealSheet({ id, onClose }: { id: Id | null; onClose: () => void }) {
  const deal = useApp((s) => (id === null ? undefined : s.deals.get(id)));
  useEffect(() => {
    if (id === null || appStore.getState().deals.has(id)) return;
    api.dealGet(id).then(
      (d) => d && storeActions.upsert('deals', d),
      () => {},
    );
  }, [id]);
  useEffect(() => {
    if (id !== null && deal) storeActions.touchRecent({ kind: 'deal', id });
    // Once per opened deal.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [id, deal === undefined]);
  if (id === null || !deal) return null;
  return <Sheet deal={deal} onClose={onClose} />;
}

/** A text field that commits on blur or Return and resets when the reading is refused. */
function CommitField({
  value,
  label,
  read,
  onCommit,
  className,
  placeholder,
}: {
  value: string;
  label: string;
  read: (t: string) => boolean;
  onCommit: (t: string) => void;
  className?: string;
  placeholder?: string;
}) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    if (text === value) return;
    if (!read(text)) setText(value);
    else onCommit(text);
  };
  return (
    <input
      aria-label={label}
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          e.currentTarget.blur();
        } else if (e.key === 'Escape') {
          e.stopPropagation();
          setText(value);
        }
      }}
      className={cn(inputClass, className)}
    />
  );
}

function Sheet({ deal, onClose }: { deal: Deal; onClose: () => void }) {
  const stages = useApp((s) => s.stages);
  const pipelines = useApp((s) => s.pipelines);
  const lostReasons = useApp((s) => s.lostReasons);
  const contactName = useApp((s) => (deal.contactId != null ? s.contacts[s.contactIndex.get(deal.contactId) ?? -1]?.name : undefined));
  const companyName = useApp((s) => (deal.companyId != null ? s.companies.get(deal.companyId)?.name : undefined));
  const stage = stages.find((s) => s.id === deal.stageId);
  const pipeline = pipelines.find((p) => p.id === stage?.pipelineId);
  const pipelineStages = useMemo(() => stages.filter((s) => s.pipelineId === stage?.pipelineId), [stages, stage?.pipelineId]);
  const won = pipelineStages.find((s) => s.kind === 'won');
  const lost = pipelineStages.find((s) => s.kind === 'lost');
  const open = stage?.kind === 'open';
  const [quick, setQuick] = useState(false);
  const [moveOpen, setMoveOpen] = useState(false);
  useEffect(() => setQuick(false), [deal.id]);
  const party = contactName ?? companyName;
  const update = (patch: Record<string, unknown>) => updateDeal(deal.id, patch);
  const toEnd = (s: Stage) => {
    const ids = dealIdsInStage(s.id).filter((x) => x !== deal.id);
    void moveDeal(deal.id, s.id, ids.at(-1) ?? null, null);
  };

  return (
    <SheetPanel label="Deal" onClose={onClose}>
      <div className="flex items-start gap-3 border-b border-border p-5">
        {party ? (
          <Avatar name={party} kind={contactName ? 'person' : 'company'} size="lg" />
        ) : (
          <span className="flex h-10 w-10 items-center justify-center rounded-lg border border-dashed border-border text-muted-foreground">
            <Briefcase size={16} />
          </span>
        )}
        <div className="min-w-0 flex-1 space-y-1">
          <InlineField value={deal.title} label="Title" required onCommit={(t) => void update({ title: t })} className="-ml-1.5 w-full text-lg font-medium" />
          <div data-deal-line className="truncate text-sm text-muted-foreground">
            <span className="text-brand">{formatMoney(deal.valueCents, deal.currency)}</span>
            {stage && ` · ${stage.name}`}
            {party && ` · ${party}`}
          </div>
          <div className="flex flex-wrap gap-1.5 pt-1">
            <Button size="sm" variant="outline" onClick={() => openCompose(deal.contactId, deal.id)}>
              Compose
            </Button>
            <Button size="sm" variant="outline" onClick={() => setQuick(true)}>
              Follow-up
            </Button>
            {open && won && (
              <Button size="sm" variant="outline" onClick={() => toEnd(won)}>
                Mark won
              </Button>
            )}
            {open && lost && (
              <Button size="sm" variant="outline" onClick={() => toEnd(lost)}>
                Mark lost
              </Button>
            )}
            <SheetMenu className="min-w-52">
              <RecordAiMenuItems entity="deal" id={deal.id} name={deal.title} />
              <SheetMenuItem onSelect={() => setMoveOpen(true)}>Move to another pipeline…</SheetMenuItem>
              <SheetMenuItem
                destructive
                onSelect={() => {
                  onClose();
                  void deleteDeal(deal.id);
                }}
              >
                Delete deal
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
          <FieldRow label="Pipeline">{pipeline?.name ?? ''}</FieldRow>
          <FieldRow label="Stage">
            <select
              aria-label="Stage"
              value={deal.stageId}
              onChange={(e) => {
                const s = pipelineStages.find((x) => x.id === Number(e.target.value));
                if (s && s.id !== deal.stageId) toEnd(s);
              }}
              className={selectClass}
            >
              {pipelineStages.map((s) => (
                <option key={s.id} value={s.id}>
                  {s.name}
                </option>
              ))}
            </select>
          </FieldRow>
          <FieldRow label="Value">
            <div className="flex gap-2">
              <CommitField
                key={`v${deal.id}`}
                label="Value"
                value={valueText(deal.valueCents)}
                read={(t) => {
                  const c = readValue(t);
                  return c !== null && c !== deal.valueCents;
                }}
                onCommit={(t) => void update({ valueCents: readValue(t) })}
                className="w-36"
              />
              <CommitField
                label="Currency"
                value={deal.currency}
                read={(t) => {
                  const c = readCurrency(t);
                  return c !== null && c !== deal.currency;
                }}
                onCommit={(t) => void update({ currency: readCurrency(t) })}
                className="w-16 uppercase"
              />
            </div>
          </FieldRow>
          {open && stage && <Probability deal={deal} stage={stage} />}
          <BillingRows deal={deal} />
          {stage?.kind === 'lost' && (
            <>
              <FieldRow label="Lost reason">
                <select
                  aria-label="Lost reason"
                  value={deal.lostReasonId ?? ''}
                  onChange={(e) => e.target.value && void update({ lostReasonId: Number(e.target.value) })}
                  className={selectClass}
                >
                  <option value="" disabled>
                    Choose a reason
                  </option>
                  {lostReasons.map((r) => (
                    <option key={r.id} value={r.id}>
                      {String(r.name)}
                    </option>
                  ))}
                </select>
              </FieldRow>
              <FieldRow label="Lost note">
                <InlineField value={deal.lostNote ?? ''} label="Lost note" placeholder="Add a note" onCommit={(t) => void update({ lostNote: t || null })} className="w-full" />
              </FieldRow>
            </>
          )}
          <FieldRow label="Contact">
            <ContactPicker value={deal.contactId} onChange={(id) => void update({ contactId: id })} />
          </FieldRow>
          <FieldRow label="Company">
            <CompanyPicker value={deal.companyId} onChange={(id) => void update({ companyId: id })} />
          </FieldRow>
          <FieldRow label="Expected close">
            <NaturalDateInput
              key={`c${deal.id}`}
              aria-label="Expected close"
              placeholder={deal.expectedCloseAt != null ? dayLabel(deal.expectedCloseAt) : 'e.g. end of month'}
              onCommit={(s) => void update({ expectedCloseAt: s })}
            />
          </FieldRow>
        </div>
        <PinnedStrip dealId={deal.id} />
        <ValuesPanel entity="deal" id={deal.id} custom={deal.custom} currency={deal.currency} />
        <NotesSection key={`n${deal.id}`} initial={deal.notes ?? ''} placeholder="Scope, terms, next steps" save={(t) => updateDeal(deal.id, { notes: t || null })} />
        <Suspense fallback={null}>
          <QuotesSection deal={deal} />
        </Suspense>
        <SheetFollowups
          key={`f${deal.id}`}
          field="dealId"
          id={deal.id}
          placeholder="When? tomorrow, +3d, next mon 9am"
          input={(dueAt) => ({ dealId: deal.id, contactId: deal.contactId, dueAt, note: `Follow up on ${deal.title}` })}
          quick={quick}
          onQuickDone={() => setQuick(false)}
        />
        <PlansSection contactId={deal.contactId} dealId={deal.id} />
        <AttachmentsPanel entity="deal" recordId={deal.id} />
        <Section title="Activity">
          <Timeline dealId={deal.id} refreshKey={deal.stageId} />
        </Section>
      </div>
      <MoveToPipelineDialog deal={deal} open={moveOpen} onOpenChange={setMoveOpen} />
    </SheetPanel>
  );
}

function Probability({ deal, stage }: { deal: Deal; stage: Stage }) {
  const weighted = formatMoney(weightedCents(deal, stage), deal.currency);
  const has = deal.probabilityOverride != null;
  return (
    <FieldRow label="Win probability">
      <div className="flex items-center gap-2">
        <CommitField
          label="Win probability"
          value={has ? String(deal.probabilityOverride) : ''}
          placeholder={String(stage.probability)}
          read={(t) => {
            const p = readProbability(t);
            return p !== undefined && p !== deal.probabilityOverride;
          }}
          onCommit={(t) => void updateDeal(deal.id, { probabilityOverride: readProbability(t) })}
          className="w-20"
        />
        <Tip text={has ? "Set for this deal; clear it to use the stage's chance" : `The ${stage.name} stage's chance; type a number to set this deal's own`}>
          <span data-weighted className="text-muted-foreground">{`% to win · ${weighted} weighted`}</span>
        </Tip>
      </div>
    </FieldRow>
  );
}

function BillingRows({ deal }: { deal: Deal }) {
  const billing = billingOf(deal);
  const recurring = billing !== 'one_time';
  const commit = async (patch: Record<string, unknown>) => {
    await updateDeal(deal.id, patch);
    void reloadFollowupsAndPlanRuns();
  };
  return (
    <>
      <FieldRow label="Billing">
        <select aria-label="Billing" value={billing} onChange={(e) => void commit(billingPatch(e.target.value as Billing))} className={selectClass}>
          <option value="one_time">One-time</option>
          <option value="month">Recurring, every month</option>
          <option value="year">Recurring, every year</option>
        </select>
      </FieldRow>
      <Collapsible open={recurring}>
        <div className="space-y-2 pt-1">
          {billing === 'year' && (
            <FieldRow label="">
              <span className="text-muted-foreground">{`${formatMoney(monthlyShare(deal.valueCents), deal.currency)} a month in MRR`}</span>
            </FieldRow>
          )}
          {recurring && (
            <>
              <FieldRow label="Renews">
                <NaturalDateInput
                  key={`r${deal.id}`}
                  aria-label="Renews"
                  placeholder={deal.renewalAt != null ? dayLabel(deal.renewalAt) : 'Add a renewal date'}
                  onCommit={(s) => void commit({ renewalAt: s })}
                />
              </FieldRow>
              <FieldRow label="Ended">
                <NaturalDateInput
                  key={`e${deal.id}`}
                  aria-label="Ended"
                  placeholder={deal.endsAt != null ? dayLabel(deal.endsAt) : 'Still active'}
                  onCommit={(s) => void commit({ endsAt: s })}
                />
              </FieldRow>
            </>
          )}
        </div>
      </Collapsible>
    </>
  );
}
