import { useEffect, useMemo, useState, type KeyboardEvent } from 'react';
import type { Id } from '../api/types';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { dayTimeLabel } from '../format/dates';
import { isCommandKey } from '../platform';
import { ContactPicker, CompanyPicker } from '../pickers/Pickers';
import { appStore, useApp, type StagePrompt } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { KeyCap } from '../ui/KeyCap';
import { readValue, valueText } from './fields';
import { fieldsOf, isFilled } from '../fields/defs';
import { FieldEditor } from '../fields/FieldEditor';
import { FieldLabel } from '../fields/ValuesPanel';

// The two prompts a refused deal move, creation or lead qualification opens; mounted once by
// the frame, so they answer whichever screen raised the refusal.

const clear = () => appStore.setState({ requiredPrompt: null });

export function StagePrompts() {
  const prompt = useApp((s) => s.requiredPrompt);
  return (
    <>
      <LostPrompt prompt={prompt?.kind === 'lost' ? prompt : null} />
      <FieldsPrompt prompt={prompt?.kind === 'fields' ? prompt : null} />
    </>
  );
}

function useBusy() {
  const [busy, setBusy] = useState(false);
  const run = async (f: () => unknown) => {
    setBusy(true);
    try {
      await f();
    } finally {
      setBusy(false);
    }
  };
  return [busy, run] as const;
}

function LostPrompt({ prompt }: { prompt: StagePrompt | null }) {
  const reasons = useApp((s) => s.lostReasons);
  const deal = useApp((s) => (prompt?.dealId != null ? s.deals.get(prompt.dealId) : undefined));
  const [reason, setReason] = useState<Id | null>(null);
  const [note, setNote] = useState('');
  const [busy, run] = useBusy();
  useEffect(() => {
    if (!prompt) return;
    setReason(deal?.lostReasonId ?? null);
    setNote(deal?.lostNote ?? '');
    // Only when a prompt opens: later changes of the deal keep what the user chose.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prompt]);
  const confirm = (id: Id | null = reason) => {
    if (!prompt || id === null || busy) return;
    void run(() => prompt.resume({ lostReasonId: id, lostNote: note.trim() || null }));
  };
  const onKeyDown = (e: KeyboardEvent) => {
    const inNote = (e.target as HTMLElement).tagName === 'TEXTAREA';
    if (!inNote && /^[1-9]$/.test(e.key) && !e.ctrlKey && !e.metaKey && !e.altKey) {
      const r = reasons[Number(e.key) - 1];
      if (r) {
        e.preventDefault();
        setReason(r.id);
      }
    } else if (e.key === 'Enter' && (inNote ? isCommandKey(e) : !e.shiftKey)) {
      e.preventDefault();
      confirm();
    }
  };
  const title = deal ? `“${deal.title}”` : 'this deal';
  return (
    <Dialog open={prompt !== null} onOpenChange={(o) => !o && clear()} title="Why was it lost?" description={`Pick a reason for ${title}. It shows up in the lost reasons report.`}>
      <div onKeyDown={onKeyDown} className="space-y-3">
        <div role="radiogroup" aria-label="Lost reason" className="space-y-1">
          {reasons.map((r, i) => (
            <label
              key={r.id}
              onDoubleClick={() => {
                setReason(r.id);
                confirm(r.id);
              }}
              className={cn('flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 hover:bg-accent', reason === r.id && 'bg-accent')}
            >
              <input type="radio" name="lost-reason" checked={reason === r.id} onChange={() => setReason(r.id)} className="accent-brand" />
              <span className="flex-1">{String(r.name)}</span>
              {i < 9 && <KeyCap>{String(i + 1)}</KeyCap>}
            </label>
          ))}
        </div>
        <textarea
          aria-label="Lost note"
          rows={2}
          placeholder="Add a note (optional)"
          value={note}
          onChange={(e) => setNote(e.target.value)}
          className="w-full resize-none rounded-md border border-input bg-background px-2 py-1.5 outline-none focus:ring-2 focus:ring-ring"
        />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={clear}>
            Cancel
          </Button>
          <Button variant="primary" disabled={reason === null || busy} onClick={() => confirm()}>
            Mark as lost
          </Button>
        </div>
      </div>
    </Dialog>
  );
}

// The inputs in a fixed order, the value first.
const order = ['value', 'expectedClose', 'contact', 'company'];
const rank = (k: string) => (order.includes(k) ? order.indexOf(k) : order.length);

function FieldsPrompt({ prompt }: { prompt: StagePrompt | null }) {
  const stage = useApp((s) => s.stages.find((x) => x.id === prompt?.stageId));
  const deal = useApp((s) => (prompt?.dealId != null ? s.deals.get(prompt.dealId) : undefined));
  const [value, setValue] = useState('');
  const [close, setClose] = useState<number | null>(null);
  const [contact, setContact] = useState<Id | null>(null);
  const [company, setCompany] = useState<Id | null>(null);
  const [custom, setCustom] = useState<Record<string, unknown>>({});
  const defs = useApp((s) => s.fieldDefs);
  const dealFields = useMemo(() => fieldsOf(defs, 'deal'), [defs]);
  const [busy, run] = useBusy();
  useEffect(() => {
    if (!prompt) return;
    setValue(deal && deal.valueCents > 0 ? valueText(deal.valueCents) : '');
    setClose(deal?.expectedCloseAt ?? null);
    setContact(deal?.contactId ?? null);
    setCompany(deal?.companyId ?? null);
    setCustom({ ...(deal?.custom ?? {}) });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [prompt]);
  const fields = useMemo(() => [...(prompt?.fields ?? [])].sort((a, b) => rank(a) - rank(b)), [prompt]);
  const cents = readValue(value);
  const filled: Record<string, boolean> = {
    value: cents !== null && cents > 0,
    expectedClose: close !== null,
    contact: contact !== null,
    company: company !== null,
  };
  const customKey = (k: string) => (k.startsWith('custom:') ? k.slice('custom:'.length) : null);
  const ready = fields.every((k) => {
    const ck = customKey(k);
    return ck !== null ? isFilled(custom[ck]) : filled[k] === true;
  });
  const save = () => {
    if (!prompt || !ready || busy) return;
    const patch: Record<string, unknown> = {};
    for (const k of fields) {
      if (k === 'value') patch.valueCents = cents;
      else if (k === 'expectedClose') patch.expectedCloseAt = close;
      else if (k === 'contact') patch.contactId = contact;
      else if (k === 'company') patch.companyId = company;
      else {
        const ck = customKey(k);
        if (ck !== null) patch.custom = { ...((patch.custom as Record<string, unknown>) ?? {}), [ck]: custom[ck] ?? null };
      }
    }
    void run(() => prompt.resume(patch));
  };
  const title = deal ? `“${deal.title}”` : 'the deal';
  return (
    <Dialog
      open={prompt !== null}
      onOpenChange={(o) => !o && clear()}
      title={`${stage ? stage.name : 'This stage'} needs a few details`}
      description={`Fill these in to move ${title} here.`}
    >
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          save();
        }}
      >
        {fields.map((k) => (
          <div key={k} data-prompt-field className="space-y-1">
            {k === 'value' && (
              <>
                <label htmlFor="prompt-value" className="text-muted-foreground">
                  Value
                </label>
                <input
                  id="prompt-value"
                  autoFocus
                  placeholder="e.g. 4,500"
                  value={value}
                  onChange={(e) => setValue(e.target.value)}
                  className="h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring"
                />
              </>
            )}
            {k === 'expectedClose' && (
              <>
                <div className="text-muted-foreground">Expected close date</div>
                <NaturalDateInput aria-label="Expected close date" placeholder={close !== null ? dayTimeLabel(close) : 'e.g. end of month, next fri'} onCommit={setClose} />
                {close !== null && <div className="text-xs text-muted-foreground">Set to {dayTimeLabel(close)}</div>}
              </>
            )}
            {k === 'contact' && (
              <>
                <div className="text-muted-foreground">Contact</div>
                <ContactPicker value={contact} onChange={setContact} />
              </>
            )}
            {k === 'company' && (
              <>
                <div className="text-muted-foreground">Company</div>
                <CompanyPicker value={company} onChange={setCompany} />
              </>
            )}
            {customKey(k) !== null &&
              (() => {
                const ck = customKey(k)!;
                const def = dealFields.find((f) => f.key === ck);
                if (!def) return <div className="text-muted-foreground">{ck}</div>;
                return (
                  <>
                    <div className="text-muted-foreground">
                      <FieldLabel def={def} />
                    </div>
                    <FieldEditor def={def} value={custom[ck]} currency={deal?.currency} onCommit={(v) => setCustom((c) => ({ ...c, [ck]: v }))} />
                  </>
                );
              })()}
          </div>
        ))}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={clear}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={!ready || busy}>
            Save and move
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
