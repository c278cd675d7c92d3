import type { Deal, Id, Stage } from '../api/types';
import { formatMoney, parseMoney } from '../format/money';
import { weightedCents } from '../deals/weighted';

export { weightedCents };

// The board's pure parts: columns, totals, quick add, the shown window of a column and the
// keyboard's column jump.

export type ColumnKey = `stage-${number}`;
export type Columns = Map<ColumnKey, Id[]>;

export const columnKey = (stageId: Id): ColumnKey => `stage-${stageId}`;
export const isColumnKey = (x: unknown): x is ColumnKey => typeof x === 'string' && x.startsWith('stage-');
export const stageOfKey = (k: ColumnKey): Id => Number(k.slice(6));

/** One column per stage in stage order, each ordered by position, ties by id. */
export function buildColumns(deals: Iterable<Deal>, stages: Stage[], keep: (d: Deal) => boolean = () => true): Columns {
  const lists = new Map<Id, Deal[]>();
  for (const s of stages) lists.set(s.id, []);
  for (const d of deals) {
    const list = lists.get(d.stageId);
    if (list && keep(d)) list.push(d);
  }
  const columns: Columns = new Map();
  for (const s of stages) {
    const list = lists.get(s.id)!;
    list.sort((a, b) => a.position - b.position || a.id - b.id);
    columns.set(
      columnKey(s.id),
      list.map((d) => d.id),
    );
  }
  return columns;
}

/** The column holding an id (a card's id or a column's own key). */
export function findColumn(columns: Columns, id: unknown): ColumnKey | undefined {
  if (isColumnKey(id)) return columns.has(id) ? id : undefined;
  for (const [k, ids] of columns) if (ids.includes(id as Id)) return k;
  return undefined;
}

export interface CurrencyTotal {
  currency: string;
  value: number;
  weighted: number;
}

/** Sums per currency, largest value first. */
export function totalsByCurrency(deals: Iterable<Deal>, stageOf: (d: Deal) => Stage | undefined): CurrencyTotal[] {
  const by = new Map<string, CurrencyTotal>();
  for (const d of deals) {
    let t = by.get(d.currency);
    if (!t) by.set(d.currency, (t = { currency: d.currency, value: 0, weighted: 0 }));
    t.value += d.valueCents;
    t.weighted += weightedCents(d, stageOf(d));
  }
  return [...by.values()].sort((a, b) => b.value - a.value);
}

/** The entry in the settings currency, else the largest; and how many others there are. */
export function mainTotal(totals: CurrencyTotal[], currency: string): { main: CurrencyTotal | undefined; others: number } {
  const main = totals.find((t) => t.currency === currency) ?? totals[0];
  return { main, others: Math.max(0, totals.length - 1) };
}

export const moreCurrencies = (n: number) => (n === 1 ? '+1 currency' : `+${n} currencies`);

/** Money in whole currency units: the cents rounded to the nearest 100 first. */
export const wholeMoney = (cents: number, currency: string) => formatMoney(Math.round(cents / 100) * 100, currency);

export const settingsCurrency = (settings: Record<string, string>) => settings.currency || 'USD';

const quickAddPattern = /^(.+?)(?:\s*([$€£]?\s?(?=[\d.,]*\d)[\d.,]+[km]?))?$/i;

/**
 * Reads the quick-add line: the shortest leading title, then an optional amount at the very
 * end. Null for an empty title; an unreadable amount counts as 0.
 */
export function parseQuickAdd(text: string): { title: string; cents: number } | null {
  const m = quickAddPattern.exec(text.trim());
  if (!m) return null;
  const title = m[1].trim();
  if (!title) return null;
  const cents = m[2] ? parseMoney(m[2]) : null;
  return { title, cents: cents !== null && cents > 0 ? cents : 0 };
}

export const firstLimit = 60;
export const limitStep = 200;

/**
 * The cards a column shows: the first `limit`, every quick-added one, and during a drag enough
 * to include the dragged card.
 */
export function shownIds(ids: Id[], limit: number, always: ReadonlySet<Id>, dragged: Id | null): Id[] {
  if (ids.length <= limit) return ids;
  const di = dragged === null ? -1 : ids.indexOf(dragged);
  const upTo = Math.max(limit, di + 1);
  const out = ids.slice(0, upTo);
  for (let i = upTo; i < ids.length; i++) if (always.has(ids[i])) out.push(ids[i]);
  return out;
}

export function showMoreLabel(hidden: number): string {
  return `Show ${Math.min(limitStep, hidden)} more of ${hidden}`;
}

/** Moves a card into another column at an index. */
export function moveAcross(columns: Columns, id: Id, from: ColumnKey, to: ColumnKey, index: number): Columns {
  const next = new Map(columns);
  next.set(
    from,
    (columns.get(from) ?? []).filter((x) => x !== id),
  );
  const target = (columns.get(to) ?? []).filter((x) => x !== id);
  target.splice(Math.max(0, Math.min(index, target.length)), 0, id);
  next.set(to, target);
  return next;
}

/** Moves a card within its column to an index. */
export function moveWithin(columns: Columns, key: ColumnKey, id: Id, index: number): Columns {
  const ids = (columns.get(key) ?? []).filter((x) => x !== id);
  ids.splice(Math.max(0, Math.min(index, ids.length)), 0, id);
  return new Map(columns).set(key, ids);
}

/** The neighbours of a card in its column's order. */
export function neighbours(ids: Id[], id: Id): [Id | null, Id | null] {
  const i = ids.indexOf(id);
  return [i > 0 ? ids[i - 1] : null, i >= 0 && i < ids.length - 1 ? ids[i + 1] : null];
}

export const sameOrder = (a: Id[], b: Id[]) => a.length === b.length && a.every((x, i) => x === b[i]);

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export const boardEdgeGap = 12;

/**
 * The keyboard's Left/Right jump. From the column under the card's centre to its neighbour:
 * the card goes horizontally centred in that column, at the larger of its own top and the
 * column's top. Moving right past the middle of the visible board first scrolls the column's
 * left edge to 12 px from the board's left edge; moving left, its right edge to 12 px from the
 * board's right edge. `scroll` is the change of the board's scrollLeft; x and y are where the
 * card goes before that scroll. Null at the first or last column.
 */
export function columnJump(dir: 'left' | 'right', card: Box, columns: Box[], board: Box): { scroll: number; x: number; y: number } | null {
  if (columns.length === 0) return null;
  const cx = card.left + card.width / 2;
  let cur = columns.findIndex((c) => cx >= c.left && cx < c.left + c.width);
  if (cur === -1) {
    let best = Infinity;
    columns.forEach((c, i) => {
      const d = Math.abs(c.left + c.width / 2 - cx);
      if (d < best) {
        best = d;
        cur = i;
      }
    });
  }
  const ti = dir === 'right' ? cur + 1 : cur - 1;
  if (ti < 0 || ti >= columns.length) return null;
  const col = columns[ti];
  const x = col.left + (col.width - card.width) / 2;
  const y = Math.max(card.top, col.top);
  const placeCentre = x + card.width / 2;
  const middle = board.left + board.width / 2;
  let scroll = 0;
  if (dir === 'right' && placeCentre > middle) scroll = col.left - (board.left + boardEdgeGap);
  if (dir === 'left' && placeCentre < middle) scroll = col.left + col.width - (board.left + board.width - boardEdgeGap);
  return { scroll, x, y };
}

/** What a screen reader hears during a drag, in the deal's and the stages' own names. */
export interface DragNames {
  /** The deal's title for a card id. */
  title: (id: unknown) => string;
  /** The name of the stage a card or column id stands in now, if any. */
  stage: (id: unknown) => string | undefined;
}

type DragArg = { active: { id: unknown }; over?: { id: unknown } | null };

export function dragAnnouncements(n: DragNames) {
  // Where the card was last heard to be: once dropped, the columns may already be the store's again.
  let last: string | undefined;
  const at = ({ active, over }: DragArg) => (over && over.id !== active.id ? n.stage(over.id) : n.stage(active.id));
  return {
    onDragStart({ active }: DragArg) {
      last = n.stage(active.id);
      return last ? `Picked up ${n.title(active.id)} in ${last}.` : `Picked up ${n.title(active.id)}.`;
    },
    onDragOver(a: DragArg) {
      if (!a.over) return `${n.title(a.active.id)} is no longer over a stage.`;
      // Said when the stage changes; passing cards within one stage is not news.
      const now = at(a) ?? last;
      if (now === last) return undefined;
      last = now;
      return `${n.title(a.active.id)} is over ${last}.`;
    },
    onDragEnd(a: DragArg) {
      const where = a.over ? last : undefined;
      return where ? `${n.title(a.active.id)} was dropped in ${where}.` : `${n.title(a.active.id)} was dropped.`;
    },
    onDragCancel({ active }: DragArg) {
      return `Moving ${n.title(active.id)} was cancelled.`;
    },
  };
}
