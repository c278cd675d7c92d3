import type { Company, Id } from '../api/types';
import type { LocalSort } from '../records/listSort';
import { nameCollator } from '../store/appStore';

// The companies list's pure parts: matching, ordering and the website address.

/** Backend sort fields of the built-in columns that a view query sorts. */
export const companySortFields: Record<string, string> = { name: 'name', updated: 'updated_at' };

/** Catalogue keys the built-in columns already show. */
export const companyBuiltInKeys: ReadonlySet<string> = new Set(['name', 'website', 'updated_at']);

/** Every company by name (locale order, base sensitivity), ties by id. */
export function byName(companies: Iterable<Company>): Company[] {
  return [...companies].sort((a, b) => nameCollator.compare(a.name, b.name) || a.id - b.id);
}

/** The companies whose name or website holds the trimmed text, ignoring case; all when blank. */
export function matchCompanies(sorted: Company[], text: string): Company[] {
  const q = text.trim().toLowerCase();
  if (!q) return sorted;
  return sorted.filter((c) => c.name.toLowerCase().includes(q) || (c.website ?? '').toLowerCase().includes(q));
}

/**
 * Rows in a local sort's order, stable: "contacts" by count, "updated" by `updatedAt`, anything
 * else by name; descending reverses. No sort keeps the given order.
 */
export function sortCompanies(rows: Company[], sort: LocalSort | null, count: (id: Id) => number): Company[] {
  if (!sort) return rows;
  const dir = sort.desc ? -1 : 1;
  const key =
    sort.key === 'contacts'
      ? (a: Company, b: Company) => count(a.id) - count(b.id)
      : sort.key === 'updated'
        ? (a: Company, b: Company) => (a.updatedAt ?? 0) - (b.updatedAt ?? 0)
        : (a: Company, b: Company) => nameCollator.compare(a.name, b.name);
  // Array.prototype.sort is stable: equal keys keep the name order.
  return [...rows].sort((a, b) => key(a, b) * dir);
}

/** The address a website opens at: as entered with an http or https scheme, else with "https://" in front. */
export function websiteUrl(website: string): string {
  const t = website.trim();
  return /^https?:/i.test(t) ? t : `https://${t}`;
}
