import { describe, expect, it } from 'vitest';
import type { ContactSummary } from '../api/types';
import { inboxRows, pruneActed } from './inbox';

const c = (id: number, lifecycle = 'lead'): ContactSummary => ({
  id,
  name: `c${id}`,
  email: null,
  companyId: null,
  tagIds: [],
  lastContactedAt: null,
  createdAt: 0,
  lifecycle,
  score: 0,
  source: null,
});

describe('the leads inbox', () => {
  it('keeps the answer order, only contacts still leads, without the ids acted on', () => {
    const store = new Map([c(1), c(2, 'customer'), c(3), c(4)].map((x) => [x.id, x]));
    const rows = inboxRows([4, 2, 9, 3, 1], (id) => store.get(id), new Set([3]));
    expect(rows.map((r) => r.id)).toEqual([4, 1]);
  });

  it('forgets an acted id once an answer no longer holds it, so an undone archive comes back later', () => {
    const acted = new Set([3, 5]);
    expect(pruneActed(acted, [1, 3, 5])).toBe(acted);
    const after = pruneActed(acted, [1, 3]);
    expect([...after]).toEqual([3]);
    // The archive of 5 is undone: the next answer holds it again, and nothing hides it.
    expect(inboxRows([5, 1], (id) => c(id), after).map((r) => r.id)).toEqual([5, 1]);
  });
});
