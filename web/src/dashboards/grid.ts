// The dashboard grid: 12 columns, rows of 60 px with 16 px gaps. Tiles never overlap; after a
// change they rise into free space and the ones in the way are pushed down, never sideways.

export const columns = 12;
export const gap = 16;
export const rowUnit = 60;
export const rowStep = rowUnit + gap;
export const minW = 2;
export const minH = 2;
export const maxH = 8;

export interface Place {
  key: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

export const overlaps = (a: Place, b: Place): boolean => a.key !== b.key && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

const byRowThenColumn = <T extends Place>(a: T, b: T) => a.y - b.y || a.x - b.x;

/** Moves every tile as high as it can go without overlapping; the list keeps its order. */
export function compact<T extends Place>(tiles: T[]): T[] {
  const placed: T[] = [];
  const moved = new Map<string, T>();
  for (const t of [...tiles].sort(byRowThenColumn)) {
    let c = { ...t };
    while (c.y > 0 && !placed.some((p) => overlaps({ ...c, y: c.y - 1 }, p))) c = { ...c, y: c.y - 1 };
    while (placed.some((p) => overlaps(c, p))) c = { ...c, y: c.y + 1 };
    placed.push(c);
    moved.set(t.key, c);
  }
  return tiles.map((t) => moved.get(t.key)!);
}

/** After a move or resize: the changed tile stays where it was put, the others make room below. */
export function settle<T extends Place>(tiles: T[], changedKey: string): T[] {
  const changed = tiles.find((t) => t.key === changedKey);
  if (!changed) return compact(tiles);
  const others = compact(tiles.filter((t) => t.key !== changedKey));
  const placed: T[] = [changed];
  const moved = new Map<string, T>([[changed.key, changed]]);
  for (const t of [...others].sort(byRowThenColumn)) {
    let c = t;
    while (placed.some((p) => overlaps(c, p))) c = { ...c, y: c.y + 1 };
    placed.push(c);
    moved.set(t.key, c);
  }
  return tiles.map((t) => moved.get(t.key)!);
}

const clamp = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);

/** The column width for a container width. */
export const columnWidth = (containerWidth: number): number => (containerWidth - (columns - 1) * gap) / columns;

export function tileBox(t: Pick<Place, 'x' | 'y' | 'w' | 'h'>, u: number): { left: number; top: number; width: number; height: number } {
  return { left: t.x * (u + gap), top: t.y * rowStep, width: t.w * u + (t.w - 1) * gap, height: t.h * rowUnit + (t.h - 1) * gap };
}

/** Moves a tile by whole columns and rows, keeping it on the grid. */
export function moveBy<T extends Place>(t: T, cols: number, rows: number): T {
  return { ...t, x: clamp(t.x + cols, 0, columns - t.w), y: Math.max(0, t.y + rows) };
}

/** Resizes a tile by whole columns and rows within the allowed sizes. */
export function resizeBy<T extends Place>(t: T, cols: number, rows: number): T {
  return { ...t, w: clamp(t.w + cols, minW, columns - t.x), h: clamp(t.h + rows, minH, maxH) };
}

/** The place a drag snaps to from the pointer's offset in pixels. */
export function snap<T extends Place>(t: T, mode: 'move' | 'resize', dx: number, dy: number, u: number): T {
  const cols = Math.round(dx / (u + gap));
  const rows = Math.round(dy / rowStep);
  return mode === 'move' ? moveBy(t, cols, rows) : resizeBy(t, cols, rows);
}

/** A new tile goes to column 0 below every tile, then the layout compacts. */
export function addTile<T extends Place>(tiles: T[], tile: T): T[] {
  const bottom = tiles.reduce((m, t) => Math.max(m, t.y + t.h), 0);
  return compact([...tiles, { ...tile, x: 0, y: bottom }]);
}

export function removeTile<T extends Place>(tiles: T[], key: string): T[] {
  return compact(tiles.filter((t) => t.key !== key));
}

/** Rows the grid needs: the lowest tile bottom, one more row while editing, at least one. */
export function gridHeight(tiles: Place[], editing: boolean): number {
  const bottom = tiles.reduce((m, t) => Math.max(m, t.y + t.h), 0);
  return Math.max(rowUnit, bottom * rowStep + (editing ? rowUnit : 0));
}
