import { useMemo, useState } from 'react';
import { saveProduct } from '../actions/records';
import { nowSeconds } from '../format/dates';
import { appStore, useApp } from '../store/appStore';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { fieldClass, Section } from './blocks';
import { asProduct, newProduct, priceText, productLine, readPrice, readTax, taxText, type Product } from './catalog';
import { readCurrency } from './text';

// The products and services quotes pick their lines from.

const save = (p: Product) => saveProduct(p as unknown as Record<string, unknown>);

export function CatalogSection() {
  const stored = useApp((s) => s.products);
  const products = useMemo(() => stored.map((r) => asProduct(r)), [stored]);
  const active = products.filter((p) => !p.archivedAt);
  const archived = products.filter((p) => p.archivedAt);
  const [editing, setEditing] = useState<Product | null>(null);
  return (
    <Section title="Catalog" anchor="catalog">
      {active.length > 0 && (
        <ul aria-label="Products" className="divide-y divide-border">
          {active.map((p) => (
            <li key={p.id} className="flex items-center gap-2 px-4 py-2">
              <div className="min-w-0 flex-1">
                <div className="truncate">{p.name}</div>
                <div className="truncate text-xs text-muted-foreground">{productLine(p)}</div>
              </div>
              <Button size="sm" variant="ghost" aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                Edit
              </Button>
              <Button size="sm" variant="ghost" aria-label={`Archive ${p.name}`} onClick={() => void save({ ...p, archivedAt: nowSeconds() })}>
                Archive
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="px-4 py-3">
        <Button size="sm" variant="outline" onClick={() => setEditing(newProduct(appStore.getState().settings))}>
          Add product or service
        </Button>
      </div>
      {archived.length > 0 && (
        <div className="px-4 py-3">
          <div className="mb-1 text-xs font-medium text-muted-foreground">Archived</div>
          <ul aria-label="Archived products">
            {archived.map((p) => (
              <li key={p.id} className="flex items-center gap-2 py-0.5 text-sm">
                <span className="flex-1 text-muted-foreground">{p.name}</span>
                <Button size="sm" variant="ghost" aria-label={`Restore ${p.name}`} onClick={() => void save({ ...p, archivedAt: null })}>
                  Restore
                </Button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {editing && <ProductDialog key={editing.id ?? 'new'} product={editing} onClose={() => setEditing(null)} />}
    </Section>
  );
}

function ProductDialog({ product, onClose }: { product: Product; onClose: () => void }) {
  const [name, setName] = useState(product.name);
  const [description, setDescription] = useState(product.description ?? '');
  const [price, setPrice] = useState(priceText(product.unitPriceCents));
  const [currency, setCurrency] = useState(product.currency);
  const [unit, setUnit] = useState(product.unit ?? '');
  const [interval, setBilled] = useState<string>(product.recurringInterval ?? '');
  const [tax, setTax] = useState(taxText(product.taxBp));
  const [sku, setSku] = useState(product.sku ?? '');
  const [busy, setBusy] = useState(false);
  const cents = readPrice(price);
  const bp = readTax(tax);
  const code = readCurrency(currency);
  const ready = name.trim() !== '' && cents !== null && bp !== null && code !== null;

  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    const ok = await save({
      ...product,
      name: name.trim(),
      description: description.trim() || null,
      unitPriceCents: cents,
      currency: code,
      unit: unit.trim() || null,
      recurringInterval: interval === 'month' || interval === 'year' ? interval : null,
      taxBp: bp,
      sku: sku.trim() || null,
    });
    setBusy(false);
    if (ok) onClose();
  };

  const label = 'flex flex-col gap-1 text-sm';
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={product.id !== null ? `Edit ${product.name}` : 'New product or service'}
      description="Pick it when you build a quote; each quote can still change the price"
      width={520}
    >
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className={label}>
          Name
          <input autoFocus className={fieldClass} placeholder="e.g. Design hour" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className={label}>
          Description
          <textarea
            rows={2}
            className={cn(fieldClass, 'h-auto py-1')}
            placeholder="Optional, shown on the quote line"
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </label>
        <div className="flex items-end gap-2 text-sm">
          <label className={cn(label, 'flex-1')}>
            Price
            <input
              inputMode="decimal"
              className={cn(fieldClass, 'text-right tabular-nums', cents === null && 'border-destructive')}
              aria-invalid={cents === null}
              placeholder="0.00"
              value={price}
              onChange={(e) => setPrice(e.target.value)}
            />
          </label>
          <input
            aria-label="Currency"
            maxLength={3}
            className={cn(fieldClass, 'w-14 uppercase')}
            aria-invalid={code === null}
            value={currency}
            onChange={(e) => setCurrency(e.target.value.toUpperCase())}
          />
          <span className="pb-1.5 text-muted-foreground">per</span>
          <input aria-label="Unit" className={cn(fieldClass, 'w-24')} placeholder="hour" value={unit} onChange={(e) => setUnit(e.target.value)} />
        </div>
        <div className="flex gap-4">
          <label className={cn(label, 'flex-1')}>
            Billed
            <select className={fieldClass} value={interval} onChange={(e) => setBilled(e.target.value)}>
              <option value="">Once</option>
              <option value="month">Every month</option>
              <option value="year">Every year</option>
            </select>
          </label>
          <label className={label}>
            Tax
            <span className="flex items-center gap-1">
              <input
                inputMode="decimal"
                className={cn(fieldClass, 'w-20 text-right tabular-nums', bp === null && 'border-destructive')}
                aria-invalid={bp === null}
                aria-label="Tax"
                placeholder="0"
                value={tax}
                onChange={(e) => setTax(e.target.value)}
              />
              %
            </span>
          </label>
        </div>
        <label className={label}>
          SKU
          <input className={fieldClass} placeholder="Optional" value={sku} onChange={(e) => setSku(e.target.value)} />
        </label>
        <div className="mt-2 flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <SubmitButton disabled={!ready || busy}>Save</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}
