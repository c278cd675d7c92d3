// The list cursor's state changes, apart from the keys and the page.

export type RowId = number;

export interface CursorState {
  cursorId: RowId | null;
  selected: Set<RowId>;
  anchor: RowId | null;
}

export const emptyCursor = (): CursorState => ({ cursorId: null, selected: new Set(), anchor: null });

/** The index the cursor moves to: j/Down (+1) and k/Up (-1), clamped; no cursor starts at the first row. */
export function stepIndex(ids: RowId[], cursorId: RowId | null, delta: 1 | -1): number | null {
  if (ids.length === 0) return null;
  const at = cursorId === null ? -1 : ids.indexOf(cursorId);
  if (at === -1) return 0;
  return Math.min(ids.length - 1, Math.max(0, at + delta));
}

/** Delete targets (the selection, else the cursor row) and where the cursor goes afterwards. */
export function deletePlan(ids: RowId[], s: CursorState): { targets: RowId[]; cursorId: RowId | null } {
  const targets = s.selected.size > 0 ? ids.filter((id) => s.selected.has(id)) : s.cursorId !== null && ids.includes(s.cursorId) ? [s.cursorId] : [];
  if (targets.length === 0 || s.cursorId === null) return { targets, cursorId: s.cursorId };
  const gone = new Set(targets);
  const at = ids.indexOf(s.cursorId);
  // The first row after the cursor's that survives; on the last row the cursor keeps its id.
  for (let i = at + 1; i < ids.length; i++) if (!gone.has(ids[i])) return { targets, cursorId: ids[i] };
  return { targets, cursorId: s.cursorId };
}

export type ClickKind = 'toggle' | 'range' | 'plain';

/** A row click: Ctrl toggles, Shift selects a range, a plain click opens. */
export function clickRow(ids: RowId[], s: CursorState, id: RowId, kind: ClickKind): CursorState & { open: boolean } {
  if (kind === 'toggle') {
    const selected = new Set(s.selected);
    if (selected.size === 0 && s.cursorId !== null && ids.includes(s.cursorId)) selected.add(s.cursorId);
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    return { cursorId: id, anchor: id, selected, open: false };
  }
  if (kind === 'range') {
    const from = [s.anchor, s.cursorId].find((x) => x !== null && ids.includes(x)) ?? id;
    const a = ids.indexOf(from);
    const b = ids.indexOf(id);
    const [lo, hi] = a <= b ? [a, b] : [b, a];
    return { cursorId: id, anchor: s.anchor, selected: new Set(ids.slice(lo, hi + 1)), open: false };
  }
  return { cursorId: id, anchor: id, selected: new Set(), open: true };
}

/**
 * Where the cursor goes when `id` leaves the rows that `keep` accepts: the next such row in list
 * order, else the previous one, else nowhere.
 */
export function cursorAfterLeaving(ids: RowId[], id: RowId, keep: (id: RowId) => boolean): RowId | null {
  const at = ids.indexOf(id);
  if (at === -1) return null;
  for (let i = at + 1; i < ids.length; i++) if (keep(ids[i])) return ids[i];
  for (let i = at - 1; i >= 0; i--) if (keep(ids[i])) return ids[i];
  return null;
}
