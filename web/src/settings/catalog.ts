import { formatMoney, parseMoney } from '../format/money';

// Products as the catalog settings show and edit them.

export interface Product {
  id: number | null;
  name: string;
  sku: string | null;
  description: string | null;
  unit: string | null;
  unitPriceCents: number;
  currency: string;
  taxBp: number;
  recurringInterval: 'month' | 'year' | null;
  archivedAt: number | null;
}

/** A new product takes the settings' currency and default tax rate. */
export function newProduct(settings: Record<string, string>): Product {
  const tax = Number(settings.defaultTaxBp);
  return {
    id: null,
    name: '',
    sku: null,
    description: null,
    unit: null,
    unitPriceCents: 0,
    currency: settings.currency || 'USD',
    taxBp: Number.isFinite(tax) ? tax : 0,
    recurringInterval: null,
    archivedAt: null,
  };
}

/** Basis points as a percentage: at most two decimals, no trailing zeros (825 → "8.25"). */
export const taxText = (bp: number) => String(Number((bp / 100).toFixed(2)));

/**
 * A typed tax rate in basis points: "%" dropped, a comma read as the decimal point, clamped to 0
 * to 100 %; empty text is 0, anything else that is no number is null.
 */
export function readTax(text: string): number | null {
  const t = text.replace(/%/g, '').replace(',', '.').trim();
  if (t === '') return 0;
  const n = Number(t);
  if (!Number.isFinite(n)) return null;
  return Math.round(Math.min(100, Math.max(0, n)) * 100);
}

/** A typed price in cents; a leading minus is kept (credit lines copy negative prices). */
export const readPrice = (text: string): number | null => parseMoney(text);

/** The line under a product's name. */
export function productLine(p: Product): string {
  let line = formatMoney(p.unitPriceCents, p.currency);
  if (p.unit) line += ` per ${p.unit}`;
  if (p.recurringInterval) line += ` · every ${p.recurringInterval}`;
  if (p.taxBp) line += ` · tax ${taxText(p.taxBp)}%`;
  if (p.sku) line += ` · ${p.sku}`;
  return line;
}

/** A stored product record as the screen reads it. */
export function asProduct(r: Record<string, unknown>): Product {
  const str = (v: unknown) => (typeof v === 'string' && v !== '' ? v : null);
  const interval = r.recurringInterval === 'month' || r.recurringInterval === 'year' ? r.recurringInterval : null;
  return {
    id: typeof r.id === 'number' ? r.id : null,
    name: String(r.name ?? ''),
    sku: str(r.sku),
    description: str(r.description),
    unit: str(r.unit),
    unitPriceCents: Number(r.unitPriceCents ?? 0),
    currency: String(r.currency ?? 'USD'),
    taxBp: Number(r.taxBp ?? 0),
    recurringInterval: interval,
    archivedAt: typeof r.archivedAt === 'number' ? r.archivedAt : null,
  };
}

/** The price field's text for stored cents. */
export const priceText = (cents: number) => String(cents / 100);
