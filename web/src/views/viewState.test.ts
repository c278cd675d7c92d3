import { describe, expect, it } from 'vitest';
import type { SavedView } from '../api/types';
import { chooseSortField, currentValues, isDirty } from './viewState';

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
});
