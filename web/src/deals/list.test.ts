import { describe, expect, it } from 'vitest';
import { deal } from '../store/testing';
import { dealsSubtitle, keepUnchanged, stillHeld } from './list';

describe('the deals list', () => {
  it.each([
    [0, '0 deals'],
    [1, '1 deal'],
    [2_000, '2,000 deals'],
    [2_500, '2,500 deals · first 2,000 shown'],
  ])('a total of %d reads %j', (total, text) => {
    expect(dealsSubtitle(total)).toBe(text);
  });

  it('keeps the shown object of every unchanged deal, even when an edit left `updatedAt` alone', () => {
    const shown = [deal(1, 1, 1), deal(2, 1, 2, { custom: { seats: 3 } }), deal(3, 1, 3)];
    const before = new Map(shown.map((d) => [d.id, d]));
    const next = keepUnchanged(before, [
      deal(2, 1, 2, { custom: { seats: 3 } }),
      deal(1, 1, 1, { title: 'Renamed within the same second' }),
      deal(4, 1, 4),
      deal(3, 1, 3, { updatedAt: 2 }),
    ]);
    expect(next.map((d) => d.id)).toEqual([2, 1, 4, 3]);
    expect(next[0]).toBe(shown[1]);
    expect(next[1]).not.toBe(shown[0]);
    expect(next[1].title).toBe('Renamed within the same second');
    expect(next[3]).not.toBe(shown[2]);
  });

  it('drops a deal the store no longer holds, as an answer asked before its delete landed still names it', () => {
    const answer = [deal(1, 1, 1), deal(2, 1, 2), deal(3, 1, 3)];
    const held = new Map([answer[0], answer[2]].map((d) => [d.id, d]));
    expect(stillHeld(answer, held).map((d) => d.id)).toEqual([1, 3]);
    expect(stillHeld(answer, new Map(answer.map((d) => [d.id, d])))).toBe(answer);
  });
});
