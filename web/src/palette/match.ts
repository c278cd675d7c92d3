import type { Company, Deal, Id, Pipeline, Plan, SavedView } from '../api/types';
import type { AppAction } from '../actions/registry';
import { entityLabels, type FieldEntity } from '../fields/labels';

// The command palette's matching: pure functions over store values and the typed text. The
// text is trimmed and lower-cased once (`paletteQuery`) and every group reads that.

export const paletteQuery = (text: string) => text.trim().toLowerCase();

/** A map's records in ascending id order, kept per map identity so typing never re-sorts. */
export function idOrdered<T extends { id: Id }>(): (map: Map<Id, T>) => T[] {
  let last: { map: Map<Id, T>; list: T[] } | null = null;
  return (map) => {
    if (!last || last.map !== map) last = { map, list: [...map.values()].sort((a, b) => a.id - b.id) };
    return last.list;
  };
}

/** The first `n` records whose text contains q, stopping at the n-th match. */
export function firstMatching<T>(list: T[], q: string, text: (r: T) => string, n = 5): T[] {
  const out: T[] = [];
  if (q === '') return out;
  for (const r of list) {
    if (text(r).toLowerCase().includes(q)) {
      out.push(r);
      if (out.length === n) break;
    }
  }
  return out;
}

export const matchCompanies = (list: Company[], q: string) => firstMatching(list, q, (c) => c.name);
export const matchDeals = (list: Deal[], q: string) => firstMatching(list, q, (d) => d.title);

/** With two or more active pipelines: those named like q, or all when q reads as "pipeline". */
export function matchPipelines(active: Pipeline[], q: string): Pipeline[] {
  if (q === '' || active.length < 2) return [];
  const all = 'pipeline'.startsWith(q) || q.startsWith('pipeline');
  return active.filter((p) => all || p.name.toLowerCase().includes(q));
}

export interface RecordContext {
  contactId: Id | null;
  dealId: Id | null;
}

/** The record on screen: the contact of `/contacts/:id`, the deal of the query key `deal`. */
export function paletteContext(pathname: string, search: string): RecordContext {
  const m = /^\/contacts\/(\d+)$/.exec(pathname);
  const deal = new URLSearchParams(search).get('deal');
  const id = (t: string | null | undefined) => {
    const n = Number(t);
    return t && Number.isInteger(n) && n > 0 ? n : null;
  };
  return { contactId: id(m?.[1]), dealId: id(deal) };
}

const starts = (q: string, word: string) => word.startsWith(q) || q.startsWith(word);

/** "Compose email…" for the record on screen: when q reads as "compose" or "email". */
export function offersCompose(q: string): boolean {
  return q !== '' && (starts(q, 'compose') || starts(q, 'email'));
}

/** Plans offered to start on the record on screen. */
export function matchPlans(plans: Plan[], q: string): Plan[] {
  if (q === '') return [];
  const all = 'plan'.startsWith(q) || q.startsWith('start') || q.startsWith('plan');
  return plans.filter((p) => all || p.name.toLowerCase().includes(q));
}

const plural = (v: SavedView) => entityLabels[v.entity as FieldEntity]?.plural ?? v.entity;

/** "Contacts ▸ Customers". */
export const viewLabel = (v: SavedView) => `${plural(v)} ▸ ${v.name}`;

/** The first 8 saved views named like q, or all when q reads as "view" or as their entity's plural. */
export function matchViews(views: SavedView[], q: string): SavedView[] {
  if (q === '') return [];
  const all = starts(q, 'view');
  return takeViews(views, (v) => all || v.name.toLowerCase().includes(q) || plural(v).toLowerCase().startsWith(q));
}

function takeViews(views: SavedView[], keep: (v: SavedView) => boolean): SavedView[] {
  const out: SavedView[] = [];
  for (const v of views) {
    if (!keep(v)) continue;
    out.push(v);
    if (out.length === 8) break;
  }
  return out;
}

/** What the palette shows for an action: "Go to Settings", else the label. */
export const actionTitle = (a: AppAction) => (a.group === 'Go to' ? `Go to ${a.label}` : a.label);

/** The actions whose search text holds every word of q; all of them for an empty q. */
export function matchActions(actions: AppAction[], q: string): AppAction[] {
  const words = q.split(/\s+/).filter(Boolean);
  if (words.length === 0) return actions;
  return actions.filter((a) => {
    const text = `${actionTitle(a)} ${a.group}`.toLowerCase();
    return words.every((w) => text.includes(w));
  });
}

/** The "Ask" item: with the assistant on, in root mode, from three typed characters. */
export function offersAsk(text: string, aiEnabled: boolean, rootMode: boolean): boolean {
  return aiEnabled && rootMode && text.trim().length >= 3;
}
