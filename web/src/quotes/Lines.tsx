import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { DndContext, KeyboardSensor, PointerSensor, closestCenter, useSensor, useSensors, type DragEndEvent } from '@dnd-kit/core';
import { SortableContext, arrayMove, sortableKeyboardCoordinates, useSortable, verticalListSortingStrategy } from '@dnd-kit/sortable';
import { CSS } from '@dnd-kit/utilities';
import { Command } from 'cmdk';
import { Popover } from 'radix-ui';
import { GripVertical, Package, X } from 'lucide-react';
import type { LooseRecord } from '../api/types';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Tip } from '../ui/tip';
import { formatCents, lineAmounts, percentText, priceText, quantityText, readPercent, readQuantity, readUnitPrice, type LineNumbers } from './quoteMath';

// The quote's lines: sortable rows of a description and number cells that commit on leaving.

export interface EditLine extends LineNumbers {
  key: string;
  id?: number | null;
  productId: number | null;
  description: string;
}

let keySeq = 0;
export const newLineKey = () => `l${++keySeq}`;

const cellClass =
  'h-8 w-full min-w-0 rounded-md border border-transparent bg-transparent px-1.5 text-right tabular-nums outline-none hover:border-border focus:border-input focus:ring-2 focus:ring-ring';

/** A number cell: edits text, commits on leaving or Return; an unreadable text restores it. */
function NumCell({
  label,
  value,
  show,
  read,
  onCommit,
}: {
  label: string;
  value: number;
  show: (v: number) => string;
  read: (t: string) => number | null;
  onCommit: (v: number) => void;
}) {
  const [text, setText] = useState(show(value));
  useEffect(() => setText(show(value)), [value, show]);
  const commit = () => {
    const v = read(text);
    if (v === null) {
      setText(show(value));
      return;
    }
    setText(show(v));
    if (v !== value) onCommit(v);
  };
  return (
    <input
      aria-label={label}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey) {
          e.preventDefault();
          e.currentTarget.blur();
        }
      }}
      className={cellClass}
    />
  );
}

/** A text area as tall as its text. */
function GrowingText({ value, onChange }: { value: string; onChange: (t: string) => void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight + 2}px`;
  }, [value]);
  return (
    <textarea
      ref={ref}
      aria-label="Description"
      rows={1}
      value={value}
      placeholder="Describe the work or item"
      onChange={(e) => onChange(e.target.value)}
      className="block w-full resize-none overflow-hidden rounded-md border border-transparent bg-transparent px-1.5 py-1 outline-none hover:border-border focus:border-input focus:ring-2 focus:ring-ring"
    />
  );
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' ? v : 0);

/** The catalogue's products as a line takes them. */
export function productLine(p: LooseRecord): Pick<EditLine, 'productId' | 'description' | 'unitPriceCents' | 'taxBp'> {
  const desc = str(p.description).trim();
  return { productId: p.id, description: desc ? `${str(p.name)}\n${desc}` : str(p.name), unitPriceCents: num(p.unitPriceCents), taxBp: num(p.taxBp) };
}

/** Live products matched on name and SKU. */
export function matchProducts(products: readonly LooseRecord[], query: string): LooseRecord[] {
  const q = query.trim().toLowerCase();
  return products.filter((p) => p.archivedAt == null && (!q || str(p.name).toLowerCase().includes(q) || str(p.sku).toLowerCase().includes(q)));
}

function CatalogPicker({ currency, onPick }: { currency: string; onPick: (p: LooseRecord) => void }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const products = useApp((s) => s.products);
  const rows = useMemo(() => (open ? matchProducts(products, query) : []), [open, products, query]);
  return (
    <Popover.Root
      open={open}
      onOpenChange={(o) => {
        setOpen(o);
        if (!o) setQuery('');
      }}
    >
      <Tip text="Pick from catalog">
        <Popover.Trigger asChild>
          <Button size="icon" variant="ghost" aria-label="Pick from catalog" className="h-7 w-7 text-muted-foreground">
            <Package size={14} />
          </Button>
        </Popover.Trigger>
      </Tip>
      <Popover.Portal>
        <Popover.Content align="start" sideOffset={4} className="z-50 w-80 overflow-hidden rounded-lg border border-border bg-popover text-foreground shadow-lg">
          <Command shouldFilter={false} label="Catalog">
            <Command.Input
              value={query}
              onValueChange={setQuery}
              placeholder="Search products and services"
              className="h-9 w-full border-b border-border bg-transparent px-3 text-sm outline-none"
            />
            <Command.List className="max-h-72 overflow-y-auto p-1">
              <Command.Empty className="px-3 py-4 text-center text-sm text-muted-foreground">Nothing in the catalog matches. Add products in Settings ▸ Catalog.</Command.Empty>
              {rows.map((p) => {
                const cur = str(p.currency) || currency;
                const foreign = cur !== currency;
                const price = (
                  <span className={cn('tabular-nums', foreign ? 'text-warning' : 'text-muted-foreground')} data-foreign={foreign || undefined}>
                    {formatCents(num(p.unitPriceCents), cur)}
                  </span>
                );
                return (
                  <Command.Item
                    key={p.id}
                    value={String(p.id)}
                    onSelect={() => {
                      setOpen(false);
                      setQuery('');
                      onPick(p);
                    }}
                    className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[selected=true]:bg-accent"
                  >
                    <span className="min-w-0 flex-1 truncate">
                      {str(p.name)}
                      {str(p.sku) && <span className="ml-1.5 text-xs text-muted-foreground">{str(p.sku)}</span>}
                    </span>
                    {foreign ? <Tip text={`Priced in ${cur}`}>{price}</Tip> : price}
                  </Command.Item>
                );
              })}
            </Command.List>
          </Command>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

const gridCols = (discount: boolean) => (discount ? 'grid-cols-[20px_minmax(0,1fr)_64px_96px_64px_64px_96px_28px]' : 'grid-cols-[20px_minmax(0,1fr)_64px_96px_64px_96px_28px]');

interface RowProps {
  line: EditLine;
  currency: string;
  discount: boolean;
  onChange: (key: string, patch: Partial<EditLine>) => void;
  onRemove: (key: string) => void;
}

const LineRow = memo(function LineRow({ line, currency, discount, onChange, onRemove }: RowProps) {
  const { attributes, listeners, setNodeRef, setActivatorNodeRef, transform, transition, isDragging } = useSortable({ id: line.key });
  const amount = lineAmounts(line).net;
  const set = (patch: Partial<EditLine>) => onChange(line.key, patch);
  return (
    <div
      ref={setNodeRef}
      role="group"
      aria-label="Line"
      style={{ transform: CSS.Translate.toString(transform), transition }}
      className={cn('grid items-start gap-1 rounded-md py-1', gridCols(discount), isDragging && 'relative z-10 bg-background shadow-md')}
    >
      <button
        ref={setActivatorNodeRef}
        type="button"
        aria-label="Drag to reorder"
        {...attributes}
        {...listeners}
        className="mt-1.5 cursor-grab text-muted-foreground outline-none focus-visible:ring-2 focus-visible:ring-ring"
      >
        <GripVertical size={14} />
      </button>
      <div className="flex items-start gap-0.5">
        <GrowingText value={line.description} onChange={(t) => set({ description: t })} />
        <CatalogPicker currency={currency} onPick={(p) => set(productLine(p))} />
      </div>
      <NumCell label="Quantity" value={line.quantityMilli} show={quantityText} read={readQuantity} onCommit={(v) => set({ quantityMilli: v })} />
      <NumCell label="Unit price" value={line.unitPriceCents} show={priceText} read={readUnitPrice} onCommit={(v) => set({ unitPriceCents: v })} />
      {discount && <NumCell label="Discount %" value={line.discountBp} show={percentText} read={readPercent} onCommit={(v) => set({ discountBp: v })} />}
      <NumCell label="Tax %" value={line.taxBp} show={percentText} read={readPercent} onCommit={(v) => set({ taxBp: v })} />
      <div data-amount className="truncate pt-1.5 text-right tabular-nums">
        {formatCents(amount, currency)}
      </div>
      <Button size="icon" variant="ghost" aria-label="Remove line" onClick={() => onRemove(line.key)} className="h-7 w-7 text-muted-foreground">
        <X size={14} />
      </Button>
    </div>
  );
});

export function LinesTable({
  lines,
  currency,
  onChange,
  onRemove,
  onMove,
}: {
  lines: EditLine[];
  currency: string;
  onChange: RowProps['onChange'];
  onRemove: RowProps['onRemove'];
  onMove: (from: number, to: number) => void;
}) {
  const discount = lines.some((l) => l.discountBp !== 0);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }), useSensor(KeyboardSensor, { coordinateGetter: sortableKeyboardCoordinates }));
  const keys = useMemo(() => lines.map((l) => l.key), [lines]);
  const onDragEnd = (e: DragEndEvent) => {
    if (!e.over || e.active.id === e.over.id) return;
    const from = keys.indexOf(String(e.active.id));
    const to = keys.indexOf(String(e.over.id));
    if (from >= 0 && to >= 0) onMove(from, to);
  };
  return (
    <div>
      <div className={cn('grid gap-1 border-b border-border pb-1 text-xs text-muted-foreground', gridCols(discount))}>
        <span />
        <span className="px-1.5">Description</span>
        <span className="text-right">Qty</span>
        <span className="text-right">Unit price</span>
        {discount && <span className="text-right">Disc. %</span>}
        <span className="text-right">Tax %</span>
        <span className="text-right">Amount</span>
        <span />
      </div>
      {lines.length === 0 ? (
        <p className="py-4 text-center text-muted-foreground">No lines yet</p>
      ) : (
        <DndContext sensors={sensors} collisionDetection={closestCenter} onDragEnd={onDragEnd}>
          <SortableContext items={keys} strategy={verticalListSortingStrategy}>
            {lines.map((l) => (
              <LineRow key={l.key} line={l} currency={currency} discount={discount} onChange={onChange} onRemove={onRemove} />
            ))}
          </SortableContext>
        </DndContext>
      )}
    </div>
  );
}

export { arrayMove };
