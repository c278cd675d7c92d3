import { describe, expect, it } from 'vitest';
import type { SavedView } from '../api/types';
import { chooseSortField, currentValues, cycleSort, isDirty, neighbourOrder } from './viewState';

const view: SavedView = { id: 7, entity: 'deal', name: 'High value', filters: [{ field: 'value', op: 'gt', value: 100 }], sort: [], columns: [] };

describe('view working state', () => {
  it('reads the edits, else the view, else empty lists', () => {
    expect(currentValues(undefined, null)).toEqual({ filters: [], sort: [], columns: [] });
    expect(currentValues(view, null).filters).toHaveLength(1);
    expect(currentValues(view, { sort: [{ field: 'title', desc: true }] })).toEqual({ filters: view.filters, sort: [{ field: 'title', desc: true }], columns: [] });
  });

  it('is dirty only when the edits differ from the view as JSON', () => {
    expect(isDirty(view, null)).toBe(false);
    expect(isDirty(view, { filters: [{ field: 'value', op: 'gt', value: 100 }] })).toBe(false);
    expect(isDirty(view, { filters: [] })).toBe(true);
    expect(isDirty(undefined, { sort: [{ field: 'title', desc: false }] })).toBe(true);
  });

  it('keeps the direction when the sort field changes and clears it for Default', () => {
    expect(chooseSortField([], 'title')).toEqual([{ field: 'title', desc: false }]);
    expect(chooseSortField([{ field: 'title', desc: true }], 'value')).toEqual([{ field: 'value', desc: true }]);
    expect(chooseSortField([{ field: 'title', desc: true }], '')).toEqual([]);
  });

  it('cycles a column sort through ascending, descending and none', () => {
    expect(cycleSort([], 'x')).toEqual([{ field: 'x', desc: false }]);
    expect(cycleSort([{ field: 'x', desc: false }], 'x')).toEqual([{ field: 'x', desc: true }]);
    expect(cycleSort([{ field: 'x', desc: true }], 'x')).toEqual([]);
    expect(cycleSort([{ field: 'y', desc: true }], 'x')).toEqual([{ field: 'x', desc: false }]);
  });

  it('swaps a view with its neighbour among its entity by position, not at the ends', () => {
    const v = (id: number, entity: string, position: number): SavedView => ({ id, entity, name: `${id}`, position });
    const views = [v(5, 'deal', 0), v(1, 'contact', 0), v(6, 'deal', 2), v(7, 'deal', 1)];
    expect(neighbourOrder(views, views[3], -1)).toEqual([7, 5, 6]);
    expect(neighbourOrder(views, views[3], 1)).toEqual([5, 6, 7]);
    expect(neighbourOrder(views, views[0], -1)).toBeNull();
    expect(neighbourOrder(views, views[2], 1)).toBeNull();
  });
});
