import { describe, expect, it } from 'vitest';
import type { Company } from '../api/types';
import { formatMoney } from '../format/money';
import { contact, deal, stage } from '../store/testing';
import { byName, matchCompanies, sortCompanies, websiteUrl } from './list';
import { companyStats, computeStats, contactCount, formatOpenValue, openValueText, sheetContactLimit } from './stats';

const co = (id: number, name: string, over: Partial<Company> = {}): Company => ({ id, name, website: null, updatedAt: 100, ...over });
const stages = [stage(1, 'open'), stage(2, 'open'), stage(3, 'won'), stage(4, 'lost')];

describe('company stats', () => {
  const contacts = [contact(10, 'Ada', { companyId: 1 }), contact(11, 'Bea', { companyId: 1 }), contact(12, 'Cy', { companyId: 2 }), contact(13, 'Dee')];
  const deals = new Map(
    [
      deal(1, 1, 1, { companyId: 1, valueCents: 100_000 }),
      // No company of its own: counts for its contact's company.
      deal(2, 2, 1, { contactId: 10, valueCents: 50_000, currency: 'EUR' }),
      // Its own company wins over its contact's.
      deal(3, 1, 2, { contactId: 10, companyId: 2, valueCents: 7_00 }),
      deal(4, 3, 1, { companyId: 1, valueCents: 999_00 }),
      deal(5, 4, 1, { companyId: 1, valueCents: 888_00 }),
      deal(6, 1, 3, { contactId: 13, valueCents: 1_00 }),
    ].map((d) => [d.id, d]),
  );

  it('counts contacts and sums open deals per currency, by the deal’s company or else its contact’s', () => {
    const s = computeStats(contacts, deals, stages);
    expect([contactCount(s, 1), contactCount(s, 2), contactCount(s, 3)]).toEqual([2, 1, 0]);
    expect(Object.fromEntries(s.open.get(1) ?? [])).toEqual({ USD: 100_000, EUR: 50_000 });
    expect(Object.fromEntries(s.open.get(2) ?? [])).toEqual({ USD: 7_00 });
    expect(s.open.has(3)).toBe(false);
    expect(openValueText(s, 1)).toBe(`${formatMoney(50_000, 'EUR')} · ${formatMoney(100_000, 'USD')}`);
    expect(openValueText(s, 3)).toBe('');
    expect(formatOpenValue(undefined)).toBe('');
  });

  it('keeps the first 200 contacts of a company in store order for the sheet, with the full count', () => {
    const many = Array.from({ length: 250 }, (_, i) => contact(100 + i, `P${String(i).padStart(3, '0')}`, { companyId: 7 }));
    const g = computeStats(many, new Map(), stages).contacts.get(7)!;
    expect(g.count).toBe(250);
    expect(g.rows.length).toBe(sheetContactLimit);
    expect(g.rows[0].id).toBe(100);
    expect(g.rows.at(-1)!.id).toBe(100 + sheetContactLimit - 1);
  });

  it('computes once per change of the contacts, deals or stages', () => {
    const state = { contacts, deals, stages };
    const a = companyStats(state);
    expect(companyStats({ ...state })).toBe(a);
    expect(companyStats({ ...state, deals: new Map(deals) })).not.toBe(a);
  });
});

describe('the companies list', () => {
  const rows = byName([co(3, 'beta', { website: 'acme.io', updatedAt: 50 }), co(1, 'Acme', { updatedAt: 300 }), co(2, 'Zed Acme Ltd', { updatedAt: 200 }), co(4, 'Other')]);

  it('orders by name and matches names and websites ignoring case', () => {
    expect(rows.map((r) => r.id)).toEqual([1, 3, 4, 2]);
    expect(matchCompanies(rows, '  ACME ').map((r) => r.id)).toEqual([1, 3, 2]);
    expect(matchCompanies(rows, '   ')).toBe(rows);
    expect(matchCompanies(rows, 'zzqx')).toEqual([]);
  });

  it.each([
    [null, [1, 3, 4, 2]],
    [{ key: 'contacts', desc: false }, [4, 2, 1, 3]],
    [{ key: 'contacts', desc: true }, [1, 3, 2, 4]],
    [{ key: 'updated', desc: false }, [3, 4, 2, 1]],
    [{ key: 'updated', desc: true }, [1, 2, 4, 3]],
    [{ key: 'name', desc: true }, [2, 4, 3, 1]],
  ])('sorts locally by %j, keeping the name order between equal keys', (sort, want) => {
    const counts: Record<number, number> = { 1: 5, 3: 5, 4: 0, 2: 1 };
    expect(sortCompanies(rows, sort, (id) => counts[id]).map((r) => r.id)).toEqual(want);
  });

  it.each([
    ['acme.io', 'https://acme.io'],
    ['  acme.io/about ', 'https://acme.io/about'],
    ['http://old.example', 'http://old.example'],
    ['HTTPS://Upper.example', 'HTTPS://Upper.example'],
    ['javascript:alert(1)', 'https://javascript:alert(1)'],
  ])('opens %j at %j', (site, url) => {
    expect(websiteUrl(site)).toBe(url);
  });
});
