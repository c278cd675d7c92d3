import { describe, expect, it } from 'vitest';
import { addTile, compact, gridHeight, overlaps, removeTile, resizeBy, settle, snap, tileBox, type Place } from './grid';

const t = (key: string, x: number, y: number, w: number, h: number): Place => ({ key, x, y, w, h });
const noOverlap = (tiles: Place[]) => tiles.every((a) => tiles.every((b) => !overlaps(a, b)));

describe('the dashboard grid', () => {
  it('counts only positive-area intersections as overlap', () => {
    expect(overlaps(t('a', 0, 0, 3, 2), t('b', 3, 0, 3, 2))).toBe(false);
    expect(overlaps(t('a', 0, 0, 3, 2), t('b', 2, 1, 3, 2))).toBe(true);
    expect(overlaps(t('a', 0, 0, 3, 2), t('a', 0, 0, 3, 2))).toBe(false);
  });

  it('pushes a tile dragged onto down, never sideways', () => {
    const tiles = [t('a', 0, 0, 4, 2), t('b', 4, 0, 4, 2), t('c', 4, 2, 4, 2)];
    const dragged = snap(tiles[0]!, 'move', 4 * (50 + 16), 0, 50); // four columns right, onto b
    const out = settle([dragged, tiles[1]!, tiles[2]!], 'a');
    expect(out).toEqual([t('a', 4, 0, 4, 2), t('b', 4, 2, 4, 2), t('c', 4, 4, 4, 2)]);
    expect(noOverlap(out)).toBe(true);
  });

  it('lets a resize at column 8 reach at most 4 columns and 8 rows, at least 2 each', () => {
    expect(resizeBy(t('a', 8, 0, 3, 2), 5, 20)).toMatchObject({ w: 4, h: 8 });
    expect(resizeBy(t('a', 8, 0, 3, 3), -5, -5)).toMatchObject({ w: 2, h: 2 });
    expect(snap(t('a', 8, 0, 3, 2), 'move', 1000, -1000, 50)).toMatchObject({ x: 9, y: 0 });
  });

  it('lets the tiles below rise when the top one goes', () => {
    const tiles = [t('top', 0, 0, 12, 2), t('l', 0, 2, 6, 4), t('r', 6, 2, 6, 3), t('under', 6, 5, 6, 2)];
    expect(removeTile(tiles, 'top')).toEqual([t('l', 0, 0, 6, 4), t('r', 6, 0, 6, 3), t('under', 6, 3, 6, 2)]);
  });

  it('puts a new tile at column 0 below all, then compacts', () => {
    const tiles = [t('a', 0, 0, 3, 2), t('b', 3, 0, 9, 4)];
    expect(addTile(tiles, t('n1', 7, 9, 3, 2)).at(-1)).toEqual(t('n1', 0, 2, 3, 2));
    expect(addTile(tiles, t('n1', 0, 0, 6, 4)).at(-1)).toEqual(t('n1', 0, 4, 6, 4));
  });

  it('compacts keeping the list order and resolves overlaps downwards', () => {
    const out = compact([t('b', 0, 5, 4, 2), t('a', 0, 3, 4, 2), t('c', 2, 0, 4, 2)]);
    expect(out.map((x) => [x.key, x.x, x.y])).toEqual([
      ['b', 0, 4],
      ['a', 0, 2],
      ['c', 2, 0],
    ]);
  });

  it('measures tiles and the grid', () => {
    expect(tileBox(t('a', 2, 1, 3, 2), 50)).toEqual({ left: 132, top: 76, width: 182, height: 136 });
    expect(gridHeight([], false)).toBe(60);
    expect(gridHeight([t('a', 0, 1, 3, 2)], true)).toBe(3 * 76 + 60);
  });
});
