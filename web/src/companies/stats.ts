import type { ContactSummary, Deal, Id, Stage } from '../api/types';
import { formatMoney } from '../format/money';

// What the companies list and sheet derive from the store: contacts per company and the open
// deal value per currency. One pass over the contacts and the deals per change of those, shared
// by every reader, never a pass per row.

export const sheetContactLimit = 200;

export interface CompanyContacts {
  count: number;
  /** The first contacts in the store's (name) order, at most `sheetContactLimit`. */
  rows: ContactSummary[];
}

export interface CompanyStats {
  contacts: Map<Id, CompanyContacts>;
  /** Cents per currency of the deals in open stages. */
  open: Map<Id, Map<string, number>>;
  /** Formatted open values, filled as rows ask. */
  openText: Map<Id, string>;
}

export function computeStats(contacts: ContactSummary[], deals: Map<Id, Deal>, stages: Stage[]): CompanyStats {
  const byCompany = new Map<Id, CompanyContacts>();
  const companyOf = new Map<Id, Id>();
  for (const c of contacts) {
    if (c.companyId == null) continue;
    companyOf.set(c.id, c.companyId);
    let g = byCompany.get(c.companyId);
    if (!g) byCompany.set(c.companyId, (g = { count: 0, rows: [] }));
    g.count++;
    if (g.rows.length < sheetContactLimit) g.rows.push(c);
  }
  const openStages = new Set(stages.filter((s) => s.kind === 'open').map((s) => s.id));
  const open = new Map<Id, Map<string, number>>();
  for (const d of deals.values()) {
    if (!openStages.has(d.stageId)) continue;
    // A deal without a company counts for its contact's company.
    const company = d.companyId ?? (d.contactId != null ? companyOf.get(d.contactId) : undefined);
    if (company === undefined) continue;
    let m = open.get(company);
    if (!m) open.set(company, (m = new Map()));
    m.set(d.currency, (m.get(d.currency) ?? 0) + d.valueCents);
  }
  return { contacts: byCompany, open, openText: new Map() };
}

let last: { contacts: ContactSummary[]; deals: Map<Id, Deal>; stages: Stage[]; stats: CompanyStats } | null = null;

/** The stats of these store values; the same inputs (by identity) answer the same object. */
export function companyStats(s: { contacts: ContactSummary[]; deals: Map<Id, Deal>; stages: Stage[] }): CompanyStats {
  if (!last || last.contacts !== s.contacts || last.deals !== s.deals || last.stages !== s.stages) {
    last = { contacts: s.contacts, deals: s.deals, stages: s.stages, stats: computeStats(s.contacts, s.deals, s.stages) };
  }
  return last.stats;
}

/** The amounts by currency code, joined with " · "; empty text when there is none. */
export function formatOpenValue(byCurrency: Map<string, number> | undefined): string {
  if (!byCurrency) return '';
  return [...byCurrency]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([cur, cents]) => formatMoney(cents, cur))
    .join(' · ');
}

/** A company's open value text, formatted once per stats. */
export function openValueText(stats: CompanyStats, id: Id): string {
  let t = stats.openText.get(id);
  if (t === undefined) {
    t = formatOpenValue(stats.open.get(id));
    stats.openText.set(id, t);
  }
  return t;
}

export const contactCount = (stats: CompanyStats, id: Id): number => stats.contacts.get(id)?.count ?? 0;
