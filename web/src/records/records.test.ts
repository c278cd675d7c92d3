import { describe, expect, it } from 'vitest';
import { avatarColorIndex, initials } from './avatar';
import { clickRow, deletePlan, emptyCursor, stepIndex, type CursorState } from './cursor';

describe('avatar', () => {
  it.each([
    ['(Sales) Anna [x] Berg', 'AB'],
    ['Zoe', 'ZO'],
    ['Q', 'Q'],
    ['', '?'],
    ['  (only) [brackets] ', '?'],
    ['anna-lena  o’brien', 'AO'],
    ['Émile Zola', 'ÉZ'],
    ['élodie', 'ÉL'],
    ['😀 Zoe Berg', 'ZB'],
    ['𝒜lice Berg', '𝒜B'],
    ['𝒜𝒞', '𝒜𝒞'],
    ['42 Corp', '4C'],
  ])('%j → %j', (name, want) => {
    expect(initials(name)).toBe(want);
  });

  // Worked by hand: h = h·31 + unit per code unit, wrapped to 32 bits; |h| mod 6 + 1.
  //   "a": 97 → 97 mod 6 = 1 → 2
  //   "ab": 97·31 + 98 = 3105 → 3105 mod 6 = 3 → 4
  //   "Zoe" → "zoe": 122 → 3782+111 = 3893 → 120683+101 = 120784 → mod 6 = 4 → 5
  it.each([
    ['a', 2],
    ['ab', 4],
    ['Zoe', 5],
    [' ZOE ', 5],
    ['', 1],
  ])('colour of %j is %d', (name, want) => {
    expect(avatarColorIndex(name)).toBe(want);
  });

  it('wraps to a signed 32-bit integer at every step', () => {
    const byHand = (s: string) => {
      let h = 0n;
      for (const u of s
        .trim()
        .toLowerCase()
        .split('')
        .map((c) => BigInt(c.charCodeAt(0))))
        h = BigInt.asIntN(32, h * 31n + u);
      return Number((h < 0n ? -h : h) % 6n) + 1;
    };
    for (const name of ['Anna Berg', 'Quorvane Industries International', 'Élodie Dupont-Lefèvre', 'x'.repeat(40)]) {
      expect(avatarColorIndex(name)).toBe(byHand(name));
    }
  });
});

describe('list cursor', () => {
  const ids = [1, 2, 3, 4, 5];
  const state = (over: Partial<CursorState>): CursorState => ({ ...emptyCursor(), ...over });

  it.each([
    [null, 1, 0],
    [null, -1, 0],
    [3, 1, 3],
    [5, 1, 4],
    [1, -1, 0],
    [99, 1, 0], // a deleted cursor id starts again at the first row
  ] as const)('from %j by %d → index %d', (cursor, delta, want) => {
    expect(stepIndex(ids, cursor, delta)).toBe(want);
  });

  it('does nothing on an empty list', () => {
    expect(stepIndex([], null, 1)).toBeNull();
  });

  it('Backspace on the second-to-last row moves to the last; on the last row the cursor keeps the gone id', () => {
    expect(deletePlan(ids, state({ cursorId: 4 }))).toEqual({ targets: [4], cursorId: 5 });
    expect(deletePlan(ids, state({ cursorId: 5 }))).toEqual({ targets: [5], cursorId: 5 });
    expect(stepIndex([1, 2, 3, 4], 5, 1)).toBe(0);
  });

  it('the targets are the selection, else the cursor row; the cursor skips deleted rows', () => {
    expect(deletePlan(ids, state({ cursorId: 2, selected: new Set([3, 2]) }))).toEqual({ targets: [2, 3], cursorId: 4 });
    expect(deletePlan(ids, state({}))).toEqual({ targets: [], cursorId: null });
  });

  it('Ctrl-click toggles, adding the cursor row first when the selection was empty', () => {
    const r = clickRow(ids, state({ cursorId: 2 }), 4, 'toggle');
    expect([...r.selected]).toEqual([2, 4]);
    expect([r.cursorId, r.anchor, r.open]).toEqual([4, 4, false]);
    expect([...clickRow(ids, r, 4, 'toggle').selected]).toEqual([2]);
  });

  it.each([
    [{ anchor: 2, cursorId: 5 }, 4, [2, 3, 4]],
    [{ cursorId: 5 }, 3, [3, 4, 5]],
    [{}, 3, [3]],
  ])('Shift-click from anchor, else cursor, else the row: %j on %d', (over, id, want) => {
    const r = clickRow(ids, state(over), id, 'range');
    expect([...r.selected]).toEqual(want);
    expect(r.cursorId).toBe(id);
  });

  it('a plain click clears the selection and opens the row', () => {
    const r = clickRow(ids, state({ selected: new Set([1, 2]) }), 3, 'plain');
    expect([r.selected.size, r.cursorId, r.anchor, r.open]).toEqual([0, 3, 3, true]);
  });
});
