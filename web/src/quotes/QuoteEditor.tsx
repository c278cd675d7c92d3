import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Dialog as RDialog, DropdownMenu } from 'radix-ui';
import { toast } from 'sonner';
import { MoreHorizontal, X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { isNativeApp, openUrl, pickSavePath, revealPath } from '../backend/transport';
import { dayLabel } from '../format/dates';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { isCommandKey, isCommandReturn, quoteWords } from '../platform';
import { Avatar } from '../records/Avatar';
import { SavedMark } from '../records/layout';
import { useAutosave } from '../records/useAutosave';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog, dialogClasses, keepOpen, useModal } from '../ui/dialog';
import { KeyCap } from '../ui/KeyCap';
import { CountUp } from '../ui/motion';
import { emailQuote, exportQuotePdf, fileNameOf, printQuotePage, type EmailAnswer } from './documents';
import { LinesTable, arrayMove, newLineKey, type EditLine } from './Lines';
import { LookChooser, lookName } from './LookChooser';
import { draftOf, inputText, previewKey, type Draft, type Quote } from './model';
import { PageFrame, usePreviewHtml } from './Preview';
import { formatCents, paperOf, quoteTotals, readQuoteCurrency, statusActions, statusWords, type Paper } from './quoteMath';

// The quote editor: the form on the left, the printed page on the right; every change saves
// itself through the autosave, and the preview follows what was saved.

const statusDot: Record<string, string> = {
  draft: 'bg-muted-foreground',
  sent: 'bg-brand',
  accepted: 'bg-success',
  declined: 'bg-destructive',
  expired: 'bg-warning',
};

export function StatusMark({ status }: { status: string }) {
  return (
    <span data-status={status} className="inline-flex items-center gap-1.5 text-xs text-muted-foreground">
      <span aria-hidden className={cn('h-1.5 w-1.5 rounded-full', statusDot[status] ?? 'bg-muted-foreground')} />
      {statusWords[status] ?? status.charAt(0).toUpperCase() + status.slice(1)}
    </span>
  );
}

export interface Party {
  name: string;
  kind: 'person' | 'company';
}

export interface EditorProps {
  quote: Quote | null;
  party: Party;
  onClose: () => void;
  onSaved: (q: Quote) => void;
  onStatus: (q: Quote, status: string) => void;
  onDuplicate: (q: Quote) => void;
}

export function usePaper(): Paper {
  const setting = useApp((s) => s.settings.paperSize);
  return paperOf(setting, typeof navigator === 'undefined' ? 'en-US' : navigator.language);
}

export function QuoteEditor(props: EditorProps) {
  const { quote, onClose } = props;
  const modal = useModal(quote !== null);
  return (
    <RDialog.Root open={quote !== null} onOpenChange={(o) => !o && onClose()} modal={modal}>
      <RDialog.Portal>
        <RDialog.Overlay className={dialogClasses.overlay} />
        <RDialog.Content
          aria-describedby={undefined}
          {...keepOpen}
          onKeyDown={(e) => {
            // The sheet below closes on Escape too; this one closes only the editor.
            if (e.key === 'Escape') e.stopPropagation();
          }}
          className="fixed inset-[3rem] z-50 mx-auto flex max-w-[1440px] flex-col overflow-hidden rounded-xl border border-border bg-popover text-foreground shadow-xl outline-none"
        >
          {quote && <Body key={quote.id} {...props} quote={quote} />}
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

function Body({ quote, party, onSaved, onStatus, onDuplicate }: EditorProps & { quote: Quote }) {
  const [draft, setDraft] = useState<Draft>(() => draftOf(quote));
  const [task, setTask] = useState('');
  const [previewOpen, setPreviewOpen] = useState(false);
  const running = useRef(false);
  const root = useRef<HTMLDivElement>(null);
  const defaultTax = useApp((s) => s.settings.defaultTaxBp);
  const accent = useApp((s) => s.settings.accentColor) ?? '';
  const paper = usePaper();
  const text = useMemo(() => inputText(draft), [draft]);

  const save = useCallback(
    async (t: string) => {
      try {
        onSaved((await api.quoteUpdate(quote.id, JSON.parse(t))) as Quote);
      } catch (e) {
        showError(e);
      }
    },
    [quote.id, onSaved],
  );
  const { saved, flush } = useAutosave(text, save);

  const { html, updating } = usePreviewHtml(quote.id, `${previewKey(quote)}`, paper.letter, draft.style);

  const patch = (p: Partial<Draft>) => setDraft((d) => ({ ...d, ...p }));
  const changeLine = useCallback((key: string, p: Partial<EditLine>) => setDraft((d) => ({ ...d, lines: d.lines.map((l) => (l.key === key ? { ...l, ...p } : l)) })), []);
  const removeLine = useCallback((key: string) => setDraft((d) => ({ ...d, lines: d.lines.filter((l) => l.key !== key) })), []);
  const moveLine = useCallback((from: number, to: number) => setDraft((d) => ({ ...d, lines: arrayMove(d.lines, from, to) })), []);
  const addLine = () => {
    const tax = Number.parseInt(defaultTax ?? '', 10);
    setDraft((d) => ({
      ...d,
      lines: [
        ...d.lines,
        { key: newLineKey(), id: null, productId: null, description: '', quantityMilli: 1000, unitPriceCents: 0, discountBp: 0, taxBp: Number.isFinite(tax) ? tax : 0 },
      ],
    }));
  };
  const addDiscount = () => setDraft((d) => ({ ...d, lines: d.lines.map((l, i) => (i === d.lines.length - 1 ? { ...l, discountBp: 1000 } : l)) }));

  /** Runs one export or e-mail at a time; a failure shows and clears the task text. */
  const runTask = async (work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    try {
      // A cell still being typed in commits on leaving: let it, so the shortcut saves what shows.
      const active = document.activeElement;
      if (active instanceof HTMLElement && root.current?.contains(active)) {
        active.blur();
        await new Promise((ok) => setTimeout(ok, 0));
      }
      await flush();
      await work();
    } catch (e) {
      showError(e);
    } finally {
      running.current = false;
      setTask('');
    }
  };

  const exportPdf = () =>
    runTask(async () => {
      const r = await exportQuotePdf(quote, paper.letter, draft.style, {
        native: isNativeApp(),
        pickSavePath,
        renderPdf: (id, path, letter) => api.quoteRenderPdf(id, path, letter) as Promise<{ path: string }>,
        quoteHtml: (id, letter, style) => api.quoteHtml(id, letter, style),
        print: printQuotePage,
        busy: setTask,
      });
      if (r?.kind === 'saved') {
        onSaved({ ...quote, pdfPath: r.path });
        toast(`Saved ${fileNameOf(r.path)}`, { action: { label: quoteWords.revealSaved, onClick: () => void revealPath(r.path) } });
      } else if (r?.kind === 'printed') {
        toast('Print dialog opened', { description: quoteWords.printNote });
      }
    });

  const email = () =>
    runTask(async () => {
      setTask('Preparing the email…');
      const how = await emailQuote(quote.id, paper.letter, {
        email: (id, letter) => api.quoteEmail(id, letter) as Promise<EmailAnswer>,
        openUrl,
        revealPath,
      });
      if (how === 'mail') toast('Mail draft ready with the quote attached');
      else toast('Attach the PDF to the draft', { description: quoteWords.mailFallback });
    });

  const totals = useMemo(() => quoteTotals(draft.lines), [draft.lines]);
  const hasDiscount = draft.lines.some((l) => l.discountBp !== 0);
  const cur = draft.currency;

  return (
    <div
      ref={root}
      className="flex min-h-0 flex-1 flex-col"
      onKeyDown={(e) => {
        if (isCommandReturn(e)) {
          e.preventDefault();
          addLine();
        } else if ((e.key === 'e' || e.key === 'E') && isCommandKey(e)) {
          e.preventDefault();
          void exportPdf();
        }
      }}
    >
      <header className="flex items-center gap-3 border-b border-border px-5 py-3">
        <Avatar name={party.name} kind={party.kind} size="md" />
        <div className="min-w-0">
          <div className="truncate text-xs text-muted-foreground">{party.name}</div>
          <div className="flex items-center gap-2">
            <RDialog.Title className="dialog-title text-base">{quote.number}</RDialog.Title>
            <StatusMark status={quote.status} />
            <SavedMark saved={saved} />
          </div>
        </div>
        <div className="ml-auto flex items-center gap-1.5">
          {task && <span className="mr-1 text-xs text-muted-foreground">{task}</span>}
          <Button size="sm" variant="ghost" onClick={() => setPreviewOpen(true)}>
            Preview
          </Button>
          <Button size="sm" variant="outline" onClick={() => void email()}>
            Email
          </Button>
          <Button size="sm" variant="primary" onClick={() => void exportPdf()}>
            Export PDF <KeyCap className="border-transparent bg-white/20 text-current">{quoteWords.exportKey}</KeyCap>
          </Button>
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <Button size="icon" variant="ghost" aria-label="Quote actions">
                <MoreHorizontal size={15} />
              </Button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content align="end" sideOffset={4} className="z-50 min-w-56 rounded-lg border border-border bg-popover p-1 shadow-lg">
                {statusActions(quote.status).map((a) => (
                  <MenuItem key={a.status} onSelect={() => onStatus(quote, a.status)}>
                    {a.label}
                  </MenuItem>
                ))}
                <DropdownMenu.Separator className="my-1 h-px bg-border" />
                {quote.pdfPath && <MenuItem onSelect={() => void revealPath(quote.pdfPath!)}>{quoteWords.revealPdf}</MenuItem>}
                <MenuItem
                  onSelect={() => {
                    void flush().then(() => onDuplicate(quote));
                  }}
                >
                  Duplicate as a new version
                </MenuItem>
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
          <RDialog.Close asChild>
            <Button size="icon" variant="ghost" aria-label="Close">
              <X size={15} />
            </Button>
          </RDialog.Close>
        </div>
      </header>

      <div className="flex min-h-0 flex-1">
        <div className="min-w-0 flex-1 space-y-5 overflow-y-auto p-5">
          <div className="grid max-w-xl grid-cols-[120px_1fr] items-start gap-x-3 gap-y-2">
            <Label>Issued</Label>
            <NaturalDateInput aria-label="Issued" placeholder={dayLabel(draft.issueDate)} onCommit={(s) => patch({ issueDate: s })} />
            <Label>Valid until</Label>
            <NaturalDateInput
              aria-label="Valid until"
              placeholder={draft.validUntil != null ? dayLabel(draft.validUntil) : 'No end date'}
              onCommit={(s) => patch({ validUntil: s })}
            />
            <Label>Currency</Label>
            <CurrencyField value={draft.currency} onCommit={(c) => patch({ currency: c })} />
            <Label>Style</Label>
            <LookChooser value={draft.style} onChange={(s) => patch({ style: s })} accent={accent} />
          </div>

          <LinesTable lines={draft.lines} currency={cur} onChange={changeLine} onRemove={removeLine} onMove={moveLine} />

          <div className="flex flex-wrap items-center gap-2">
            <Button size="sm" variant="outline" onClick={addLine}>
              Add line <KeyCap>{quoteWords.addLineKey}</KeyCap>
            </Button>
            {draft.lines.length > 0 && !hasDiscount && (
              <Button size="sm" variant="ghost" onClick={addDiscount}>
                Add a discount
              </Button>
            )}
          </div>

          {/* Stays in sight at the bottom of the scrolling form while lines are edited. */}
          <div aria-label="Totals" role="group" className="sticky bottom-0 z-10 -mx-5 border-t border-border bg-popover px-5 py-3">
            <div className="ml-auto w-full max-w-xs space-y-1 text-right tabular-nums">
              <TotalRow label="Subtotal">{formatCents(totals.subtotal, cur)}</TotalRow>
              {totals.discount !== 0n && <TotalRow label="Discount">{`−${formatCents(totals.discount, cur)}`}</TotalRow>}
              {totals.taxes.map((t) => (
                <TotalRow key={t.taxBp} label={`Tax ${t.taxBp / 100}% on ${formatCents(t.baseCents, cur)}`}>
                  {formatCents(t.taxCents, cur)}
                </TotalRow>
              ))}
              <div className="flex justify-between border-t border-border pt-1.5 text-base font-medium">
                <span>Total</span>
                <CountUp
                  value={Number(totals.total)}
                  className="text-brand"
                  format={(v) => (v === Number(totals.total) ? formatCents(totals.total, cur) : formatCents(BigInt(Math.round(v)), cur))}
                />
              </div>
            </div>
          </div>

          <div className="grid gap-3 md:grid-cols-2">
            <TextBlock label="Notes" placeholder="Shown on the quote, under the totals" value={draft.notes} onChange={(t) => patch({ notes: t })} />
            <TextBlock label="Terms" placeholder="e.g. 50% upfront, the rest on delivery" value={draft.terms} onChange={(t) => patch({ terms: t })} />
          </div>
        </div>

        <aside aria-label="Live preview" className="flex w-[42%] min-w-[360px] flex-col border-l border-border bg-muted/40">
          <div className="flex items-center gap-2 px-4 py-2 text-xs text-muted-foreground">
            <span>{`${lookName(draft.style)} · ${paper.name}`}</span>
            {updating && <span className="ml-auto">Updating</span>}
          </div>
          <div className="min-h-0 flex-1 overflow-y-auto px-4 pb-4">
            <PageFrame html={html} paper={paper} title={`Page of ${quote.number}`} />
          </div>
        </aside>
      </div>

      <Dialog open={previewOpen} onOpenChange={setPreviewOpen} title={`Preview of ${quote.number}`} description="How the PDF will look" width={Math.round(paper.width + 80)}>
        <div className="max-h-[75vh] overflow-y-auto">
          <PageFrame html={html} paper={paper} title={`Large page of ${quote.number}`} />
        </div>
      </Dialog>
    </div>
  );
}

const Label = ({ children }: { children: ReactNode }) => <div className="pt-1.5 text-muted-foreground">{children}</div>;

function MenuItem({ children, onSelect }: { children: ReactNode; onSelect: () => void }) {
  return (
    <DropdownMenu.Item className="rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent" onSelect={onSelect}>
      {children}
    </DropdownMenu.Item>
  );
}

function TotalRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex justify-between gap-4 text-muted-foreground">
      <span>{label}</span>
      <span className="text-foreground">{children}</span>
    </div>
  );
}

function CurrencyField({ value, onCommit }: { value: string; onCommit: (c: string) => void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <input
      aria-label="Currency"
      maxLength={3}
      value={text}
      onChange={(e) => setText(e.target.value.toUpperCase())}
      onBlur={() => {
        const c = readQuoteCurrency(text);
        if (c === null) setText(value);
        else if (c !== value) onCommit(c);
      }}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.ctrlKey) e.currentTarget.blur();
      }}
      className="h-8 w-16 rounded-md border border-input bg-background px-2 uppercase outline-none focus:ring-2 focus:ring-ring"
    />
  );
}

function TextBlock({ label, placeholder, value, onChange }: { label: string; placeholder: string; value: string; onChange: (t: string) => void }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-muted-foreground">{label}</span>
      <textarea
        aria-label={label}
        rows={3}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className="w-full resize-y rounded-md border border-input bg-background px-2 py-1.5 outline-none focus:ring-2 focus:ring-ring"
      />
    </label>
  );
}
