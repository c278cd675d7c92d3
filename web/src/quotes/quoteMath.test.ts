import { describe, expect, it } from 'vitest';
import {
  accentOf,
  divRound,
  formatCents,
  framedHtml,
  frameHeight,
  heightFromMessage,
  lineAmounts,
  pagesFromMessage,
  paperOf,
  pdfFileName,
  percentText,
  priceText,
  quantityText,
  quoteTotals,
  readPercent,
  readQuantity,
  readUnitPrice,
  styleOf,
} from './quoteMath';

const line = (quantityMilli: number, unitPriceCents: number, discountBp = 0, taxBp = 0) => ({ quantityMilli, unitPriceCents, discountBp, taxBp });

describe('quote arithmetic', () => {
  it('rounds halves away from zero on both sides', () => {
    const cases: [bigint, bigint, bigint][] = [
      [5n, 10n, 1n],
      [-5n, 10n, -1n],
      [15n, 10n, 2n],
      [-15n, 10n, -2n],
      [7n, 3n, 2n],
      [4n, 10n, 0n],
    ];
    for (const [n, d, want] of cases) expect(divRound(n, d), `${n}/${d}`).toBe(want);
  });

  it('computes one line: discount clamped, tax on the net, credit lines rounded away from zero', () => {
    expect(lineAmounts(line(1500, 3333, 1000, 1900))).toEqual({ gross: 5000n, discount: 500n, net: 4500n, tax: 855n, total: 5355n });
    expect(lineAmounts(line(2500, 1999, 1000, 825))).toEqual({ gross: 4998n, discount: 500n, net: 4498n, tax: 371n, total: 4869n });
    expect(lineAmounts(line(1500, -333)).gross).toBe(-500n);
    expect(lineAmounts(line(1000, 100, 15_000, 2000))).toEqual({ gross: 100n, discount: 100n, net: 0n, tax: 0n, total: 0n });
    expect(lineAmounts(line(1000, 100, -500, -100)).total).toBe(100n);
  });

  it('sums a quote with one tax row per positive rate, ascending', () => {
    const t = quoteTotals([line(2000, 5000, 0, 2000), line(1000, 1250, 1000, 2000), line(3000, 999), line(500, 4000, 0, 500)]);
    expect([t.subtotal, t.discount, t.net, t.tax, t.total]).toEqual([16247n, 125n, 16122n, 2325n, 18447n]);
    expect(t.taxes).toEqual([
      { taxBp: 500, baseCents: 2000n, taxCents: 100n },
      { taxBp: 2000, baseCents: 11125n, taxCents: 2225n },
    ]);
    // A negative rate counts in the sums and makes no row.
    expect(quoteTotals([line(1000, 100, 0, -100)]).taxes).toEqual([]);
  });

  it('stays exact where numbers would not', () => {
    // The largest exact quantity at $30: the product passes 2^53, where a float loses cents.
    const t = quoteTotals([line(Number.MAX_SAFE_INTEGER, 3000)]);
    expect(t.total).toBe(9_007_199_254_740_991n * 3n);
    expect(formatCents(t.total, 'USD')).toBe('$270,215,977,642,229.73');
    expect(formatCents(-50n, 'USD')).toBe('-$0.50');
    expect(formatCents(4500n, 'USD')).toBe('$45');
  });
});

describe('cell readings', () => {
  it('reads quantities as non-negative thousandths', () => {
    const cases: [string, number | null][] = [
      ['1,5', 1500],
      ['1.5', 1500],
      ['2', 2000],
      ['0.0005', 1],
      ['1.0005', 1001],
      ['-1', null],
      ['abc', null],
      ['', null],
      ['1.2.3', null],
    ];
    for (const [text, want] of cases) expect(readQuantity(text), text).toBe(want);
  });

  it('reads unit prices with the money parser, a leading minus kept', () => {
    const cases: [string, number | null][] = [
      ['-100', -10_000],
      ['4,500', 450_000],
      ['33.33', 3333],
      ['abc', null],
    ];
    for (const [text, want] of cases) expect(readUnitPrice(text), text).toBe(want);
  });

  it('reads percentages as basis points, clamped to 0..100', () => {
    const cases: [string, number | null][] = [
      ['12,5%', 1250],
      ['7,5', 750],
      ['19 %', 1900],
      ['120', 10_000],
      ['-3', 0],
      ['0.125', 13],
      ['abc', null],
      ['%', null],
    ];
    for (const [text, want] of cases) expect(readPercent(text), text).toBe(want);
  });

  it('writes cells back from stored integers', () => {
    expect([quantityText(1500), quantityText(1000), quantityText(1), quantityText(0)]).toEqual(['1.5', '1', '0.001', '0']);
    expect([priceText(3333), priceText(-10_000), priceText(5)]).toEqual(['33.33', '-100.00', '0.05']);
    expect([percentText(1250), percentText(1900), percentText(5)]).toEqual(['12.5', '19', '0.05']);
  });
});

describe('quote page and file', () => {
  it('names the PDF without path separators of the prefix', () => {
    expect(pdfFileName('A/B:0001')).toBe('A-B-0001.pdf');
    expect(pdfFileName('Q-0001')).toBe('Q-0001.pdf');
  });

  it('takes only a whole page count from 1 to 500', () => {
    const cases: [unknown, number | null][] = [
      [{ quotePages: 2 }, 2],
      [{ quotePages: 500 }, 500],
      [{ quotePages: 0 }, null],
      [{ quotePages: 501 }, null],
      [{ quotePages: 1.5 }, null],
      [{ quotePages: '2' }, null],
      [2, null],
      [null, null],
    ];
    for (const [data, want] of cases) expect(pagesFromMessage(data), JSON.stringify(data)).toBe(want);
  });

  it('reads a posted height only beside a valid count and within 500 pages of the paper', () => {
    const letter = paperOf('letter', 'en-US');
    const cases: [unknown, number | null][] = [
      [{ quotePages: 2, quoteHeight: 1600 }, 1600],
      [{ quotePages: 2, quoteHeight: frameHeight(500, letter) }, frameHeight(500, letter)],
      [{ quotePages: 2, quoteHeight: frameHeight(500, letter) + 1 }, null],
      [{ quotePages: 2, quoteHeight: 0 }, null],
      [{ quotePages: 2, quoteHeight: 12.5 }, null],
      [{ quotePages: 2 }, null],
      [{ quotePages: 0, quoteHeight: 1600 }, null],
      [{ quoteHeight: 1600 }, null],
    ];
    for (const [data, want] of cases) expect(heightFromMessage(data, letter), JSON.stringify(data)).toBe(want);
  });

  it('adds the frame style and the size check to the head and the count script before the last closing body tag', () => {
    const html = '<html><head><title>t</title></head><body><p>&lt;/body&gt;</p><script>x()</script></body></html>';
    const out = framedHtml(html);
    expect(out.indexOf('<style>')).toBeLessThan(out.indexOf('</head>'));
    // The size is read before the page's own scripts run.
    expect(out.indexOf('__qvSized=')).toBeLessThan(out.indexOf('</head>'));
    const script = out.indexOf('postMessage');
    expect(script).toBeGreaterThan(out.indexOf('x()'));
    expect(script).toBeLessThan(out.lastIndexOf('</body>'));
  });

  it('chooses paper, height, look and accent', () => {
    expect(paperOf(undefined, 'en-US').name).toBe('US Letter');
    expect(paperOf(undefined, 'fr-CA').name).toBe('US Letter');
    expect(paperOf(undefined, 'de-DE').name).toBe('A4');
    expect(paperOf(undefined, 'en').name).toBe('US Letter');
    expect(paperOf('a4', 'en-US').name).toBe('A4');
    expect(frameHeight(2, paperOf('letter', 'de'))).toBe(1600);
    expect([styleOf('modern'), styleOf('fancy'), styleOf(undefined)]).toEqual(['modern', 'ledger', 'ledger']);
    expect([accentOf('#AA00ff'), accentOf('red'), accentOf('#abc')]).toEqual(['#AA00ff', '#2563eb', '#2563eb']);
  });
});
