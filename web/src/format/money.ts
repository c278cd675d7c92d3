// Money is integer cents plus a three-letter currency code.

const formatters = new Map<string, Intl.NumberFormat>();

function formatterFor(currency: string, whole: boolean): Intl.NumberFormat {
  const key = `${currency}|${whole ? 1 : 0}`;
  let f = formatters.get(key);
  if (!f) {
    const digits = whole ? 0 : 2;
    try {
      f = new Intl.NumberFormat(undefined, {
        style: 'currency',
        currency,
        minimumFractionDigits: digits,
        maximumFractionDigits: digits,
      });
    } catch {
      // A code the formatter rejects shows as a plain number.
      f = new Intl.NumberFormat(undefined, { minimumFractionDigits: digits, maximumFractionDigits: digits });
    }
    formatters.set(key, f);
  }
  return f;
}

/** Whole amounts without decimals, others with exactly two. */
export function formatMoney(cents: number, currency: string): string {
  const whole = cents % 100 === 0;
  return formatterFor(currency, whole).format(cents / 100);
}

/**
 * Reads typed money ("4,500", "1.5k", "$ 99.99", "-100") as cents; null when unreadable. A
 * leading minus is kept so that a credit does not turn into a charge; fields that take no
 * negative amount treat a negative reading as unreadable.
 */
export function parseMoney(text: string): number | null {
  const t = text.trim().toLowerCase();
  const negative = /^[^\d.,]*-/.test(t);
  let s = t.replace(/[^0-9.,km]/g, '').replace(/,/g, '');
  if (!s) return null;
  let mult = 1;
  if (s.endsWith('k')) {
    mult = 1_000;
    s = s.slice(0, -1);
  } else if (s.endsWith('m')) {
    mult = 1_000_000;
    s = s.slice(0, -1);
  }
  if (!/^\d*\.?\d*$/.test(s) || !/\d/.test(s)) return null;
  const v = Number(s);
  if (!Number.isFinite(v)) return null;
  const cents = Math.round(v * mult * 100);
  return negative && cents !== 0 ? -cents : cents;
}
