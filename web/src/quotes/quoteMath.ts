import { parseMoney } from '../format/money';

// Exact quote amounts and the editor's cell readings. Amounts are BigInt all the way through:
// a quantity times a price easily passes 2^53, where numbers stop being exact. The rules are the
// backend's, so the totals shown while typing are the ones that get stored and printed.

export interface LineNumbers {
  quantityMilli: number;
  unitPriceCents: number;
  discountBp: number;
  taxBp: number;
}

export interface LineAmounts {
  gross: bigint;
  discount: bigint;
  net: bigint;
  tax: bigint;
  total: bigint;
}

export interface TaxRow {
  taxBp: number;
  baseCents: bigint;
  taxCents: bigint;
}

export interface Totals {
  subtotal: bigint;
  discount: bigint;
  net: bigint;
  tax: bigint;
  total: bigint;
  taxes: TaxRow[];
}

/** n / d rounded half away from zero; d is positive. */
export function divRound(n: bigint, d: bigint): bigint {
  const half = d / 2n;
  return n >= 0n ? (n + half) / d : -((-n + half) / d);
}

const clamp = (v: bigint, lo: bigint, hi: bigint) => (v < lo ? lo : v > hi ? hi : v);

export function lineAmounts(l: LineNumbers): LineAmounts {
  const gross = divRound(BigInt(l.quantityMilli) * BigInt(l.unitPriceCents), 1000n);
  const discount = divRound(gross * clamp(BigInt(l.discountBp), 0n, 10_000n), 10_000n);
  const net = gross - discount;
  const rate = BigInt(l.taxBp) < 0n ? 0n : BigInt(l.taxBp);
  const tax = divRound(net * rate, 10_000n);
  return { gross, discount, net, tax, total: net + tax };
}

/** Sums over the lines, with one tax row per rate above 0, ascending. */
export function quoteTotals(lines: readonly LineNumbers[]): Totals {
  const t: Totals = { subtotal: 0n, discount: 0n, net: 0n, tax: 0n, total: 0n, taxes: [] };
  const rows = new Map<number, TaxRow>();
  for (const l of lines) {
    const a = lineAmounts(l);
    t.subtotal += a.gross;
    t.discount += a.discount;
    t.net += a.net;
    t.tax += a.tax;
    t.total += a.total;
    let row = rows.get(l.taxBp);
    if (!row) rows.set(l.taxBp, (row = { taxBp: l.taxBp, baseCents: 0n, taxCents: 0n }));
    row.baseCents += a.net;
    row.taxCents += a.tax;
  }
  t.taxes = [...rows.values()].filter((r) => r.taxBp > 0).sort((a, b) => a.taxBp - b.taxBp);
  return t;
}

// ---- money text ----

const formatters = new Map<string, Intl.NumberFormat>();
function formatterFor(currency: string, digits: number): Intl.NumberFormat {
  const key = `${currency}|${digits}`;
  let f = formatters.get(key);
  if (!f) {
    const opts = { minimumFractionDigits: digits, maximumFractionDigits: digits };
    try {
      f = new Intl.NumberFormat(undefined, { style: 'currency', currency, ...opts });
    } catch {
      f = new Intl.NumberFormat(undefined, opts);
    }
    formatters.set(key, f);
  }
  return f;
}

/** Cents as a plain decimal text, exact at any size: -50 → "-0.50". */
export function centsDecimal(cents: bigint): string {
  const neg = cents < 0n;
  const a = neg ? -cents : cents;
  return `${neg ? '-' : ''}${a / 100n}.${String(a % 100n).padStart(2, '0')}`;
}

/**
 * Money like `formatMoney` (whole amounts without decimals), exact past 2^53: the formatter
 * reads the decimal text itself rather than a rounded number.
 */
export function formatCents(cents: bigint | number, currency: string): string {
  const c = typeof cents === 'bigint' ? cents : BigInt(Math.trunc(cents));
  const whole = c % 100n === 0n;
  const f = formatterFor(currency, whole ? 0 : 2);
  return f.format(centsDecimal(c) as unknown as number);
}

// ---- cell readings ----

/**
 * A decimal text ("1,5", "2.25", "-3") scaled by 10^digits and rounded half away from zero,
 * read from its digits so no binary fraction creeps in; null when it is not such a number.
 */
export function readScaled(text: string, digits: number, allowMinus: boolean): number | null {
  const m = /^([-−]?)(\d*)(?:[.,](\d*))?$/.exec(text.trim());
  if (!m || !/\d/.test(m[2] + (m[3] ?? ''))) return null;
  if (m[1] && !allowMinus) return null;
  const frac = m[3] ?? '';
  let v = BigInt((m[2] || '0') + frac.slice(0, digits).padEnd(digits, '0'));
  if (frac.length > digits && frac[digits] >= '5') v += 1n;
  if (v > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  const n = Number(v);
  return m[1] && n !== 0 ? -n : n;
}

/** A quantity in thousandths: a non-negative number, "," or "." as decimal mark. */
export function readQuantity(text: string): number | null {
  return readScaled(text, 3, false);
}

/** A percentage in basis points: an optional "%", clamped to 0..100 %. */
export function readPercent(text: string): number | null {
  const t = text.trim().replace(/\s*%$/, '');
  const bp = readScaled(t, 2, true);
  if (bp === null) return null;
  return Math.min(10_000, Math.max(0, bp));
}

/** A unit price in cents by the money parser; a leading minus makes a credit line. */
export function readUnitPrice(text: string): number | null {
  const c = parseMoney(text);
  return c === null || !Number.isSafeInteger(c) ? null : c;
}

function scaledText(v: number, digits: number, fixed: boolean): string {
  const neg = v < 0;
  const s = String(Math.abs(v)).padStart(digits + 1, '0');
  const int = s.slice(0, -digits);
  let frac = s.slice(-digits);
  if (!fixed) frac = frac.replace(/0+$/, '');
  return `${neg ? '-' : ''}${int}${frac ? `.${frac}` : ''}`;
}

/** 1500 → "1.5"; up to three decimals. */
export const quantityText = (milli: number) => scaledText(milli, 3, false);
/** 3333 → "33.33"; always two decimals. */
export const priceText = (cents: number) => scaledText(cents, 2, true);
/** 1250 → "12.5"; up to two decimals. */
export const percentText = (bp: number) => scaledText(bp, 2, false);

// ---- quote fields, looks and paper ----

export const quoteStyles = ['ledger', 'classic', 'modern', 'minimal'] as const;
export type QuoteStyle = (typeof quoteStyles)[number];

/** A stored style that is not one of the four counts as ledger. */
export function styleOf(v: unknown): QuoteStyle {
  return quoteStyles.includes(v as QuoteStyle) ? (v as QuoteStyle) : 'ledger';
}

export const defaultAccent = '#2563eb';
export function accentOf(v: unknown): string {
  return typeof v === 'string' && /^#[0-9a-fA-F]{6}$/.test(v) ? v : defaultAccent;
}

/** Three letters A-Z, upper-cased; null otherwise. */
export function readQuoteCurrency(text: string): string | null {
  const t = text.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(t) ? t : null;
}

export interface Paper {
  letter: boolean;
  name: string;
  width: number;
  height: number;
}
export const letterPaper: Paper = { letter: true, name: 'US Letter', width: 612, height: 792 };
export const a4Paper: Paper = { letter: false, name: 'A4', width: 595, height: 842 };

/** The region of a locale tag ("en-US" → "US"), or "" when it has none. */
export function localeRegion(locale: string): string {
  try {
    return new Intl.Locale(locale).maximize().region ?? '';
  } catch {
    return '';
  }
}

/** The setting's paper; unset: US Letter in the United States and Canada, A4 elsewhere. */
export function paperOf(setting: string | undefined, locale: string): Paper {
  if (setting === 'letter') return letterPaper;
  if (setting === 'a4') return a4Paper;
  const r = localeRegion(locale);
  return r === 'US' || r === 'CA' ? letterPaper : a4Paper;
}

/** The page frame's height in points for a number of pages, 16 points between pages. */
export function frameHeight(pages: number, paper: Paper): number {
  return pages * (paper.height + 16) - 16;
}

/** A page count posted by the preview frame: a whole number from 1 to 500, else null. */
export function pagesFromMessage(data: unknown): number | null {
  if (!data || typeof data !== 'object') return null;
  const n = (data as { quotePages?: unknown }).quotePages;
  return typeof n === 'number' && Number.isInteger(n) && n >= 1 && n <= 500 ? n : null;
}

/**
 * The laid-out height of the pages the preview frame posts with its count, in points: a whole
 * number from 1 to what 500 pages of the paper take, else null.
 */
export function heightFromMessage(data: unknown, paper: Paper): number | null {
  if (pagesFromMessage(data) === null) return null;
  const h = (data as { quoteHeight?: unknown }).quoteHeight;
  return typeof h === 'number' && Number.isInteger(h) && h >= 1 && h <= frameHeight(500, paper) ? h : null;
}

const frameStyle = '<style>html,body{background:transparent!important}.page{margin-bottom:16px!important;box-shadow:0 0 0 .5px rgba(0,0,0,.18),0 1px 3px rgba(0,0,0,.08)}</style>';
// A frame in a process of its own may run the page's pagination before it is laid out: before
// it knows its size, or while the browser still holds its rendering back (a new frame of another
// origin is not drawn until the parent says it is visible). Everything then measures 0 and lands
// on one page. Whether layout was there is read in the head, before the pagination, and again on
// the first page after it; when it was not, the frame waits for it (it may come late, so it looks
// every 100 ms) and loads itself again.
const frameHeadScript = '<script>function __qvLaid(){return innerWidth>0&&document.documentElement.getBoundingClientRect().width>0}var __qvSized=__qvLaid()</script>';
// The count and the pages' measured height go out at once, again once the frame has loaded (the
// parent may not have listened yet) and whenever the laid-out pages change size (fonts, images).
const frameScript =
  "<script>(function(){function post(){var p=document.querySelectorAll('.page'),l=p[p.length-1];" +
  "parent.postMessage({quotePages:p.length,quoteHeight:l?Math.ceil(l.getBoundingClientRect().bottom+scrollY):0},'*')}" +
  "var first=document.querySelector('.page');" +
  "if(window.__qvSized&&(!first||first.getBoundingClientRect().height>0)){post();addEventListener('load',post);" +
  'if(window.ResizeObserver)new ResizeObserver(post).observe(document.body);' +
  'if(document.fonts)document.fonts.ready.then(post);return}' +
  'var t=setInterval(function(){if(__qvLaid()){clearInterval(t);location.reload()}},100)})()</script>';

/**
 * The quote page as the preview frame shows it: transparent background, page gaps, a script in
 * the head that notes whether the frame was laid out, and a script before the last closing body
 * tag that posts the page count and height to the parent.
 */
export function framedHtml(html: string): string {
  const head = html.indexOf('</head>');
  const top = frameStyle + frameHeadScript;
  let out = head >= 0 ? html.slice(0, head) + top + html.slice(head) : top + html;
  const body = out.lastIndexOf('</body>');
  out = body >= 0 ? out.slice(0, body) + frameScript + out.slice(body) : out + frameScript;
  return out;
}

/** The PDF's proposed file name: "/" and ":" of a prefix would make it a folder path. */
export function pdfFileName(number: string): string {
  return `${number.replace(/[/:\0]/g, '-')}.pdf`;
}

export const statusWords: Record<string, string> = {
  draft: 'Draft',
  sent: 'Sent',
  accepted: 'Accepted',
  declined: 'Declined',
  expired: 'Expired',
};

/** The status menu's entries: one per status other than the current (never expired). */
export function statusActions(current: string): { status: string; label: string }[] {
  const all = [
    { status: 'sent', label: 'Mark as sent' },
    { status: 'accepted', label: 'Mark as accepted' },
    { status: 'declined', label: 'Mark as declined' },
    { status: 'draft', label: 'Back to draft' },
  ];
  return all.filter((a) => a.status !== current);
}
