import { newLineKey, type EditLine } from './Lines';
import { styleOf, type QuoteStyle } from './quoteMath';
import type { Quote } from '../api/types';
export type { Quote };

// A quote as the backend answers it, and the editor's copy of its fields.

export interface Draft {
  issueDate: number;
  validUntil: number | null;
  currency: string;
  notes: string;
  terms: string;
  style: QuoteStyle;
  lines: EditLine[];
}

export function draftOf(q: Quote): Draft {
  return {
    issueDate: q.issueDate,
    validUntil: q.validUntil ?? null,
    currency: q.currency,
    notes: q.notes ?? '',
    terms: q.terms ?? '',
    style: styleOf(q.style),
    lines: (q.lines ?? []).map((l) => ({
      key: newLineKey(),
      id: l.id ?? null,
      productId: l.productId ?? null,
      description: l.description,
      quantityMilli: l.quantityMilli,
      unitPriceCents: l.unitPriceCents,
      discountBp: l.discountBp,
      taxBp: l.taxBp,
    })),
  };
}

/** What a save sends, as text (the autosave compares texts); empty notes and terms are null. */
export function inputText(d: Draft): string {
  return JSON.stringify({
    issueDate: d.issueDate,
    validUntil: d.validUntil,
    currency: d.currency,
    notes: d.notes || null,
    terms: d.terms || null,
    style: d.style,
    lines: d.lines.map(({ key: _key, ...l }) => l),
  });
}

/** What the preview follows of the saved quote. */
export function previewKey(q: Quote): string {
  return JSON.stringify([q.updatedAt, q.totals, q.lines?.length ?? 0, q.notes, q.terms, q.issueDate, q.validUntil, q.currency]);
}
