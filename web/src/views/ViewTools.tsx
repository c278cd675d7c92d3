import { useState } from 'react';
import { useNavigate } from 'react-router';
import { saveView } from '../actions/records';
import type { Id } from '../api/types';
import { Button } from '../ui/button';
import { sortable } from './conditions';
import { useFieldCatalog } from './useFieldCatalog';
import { viewRoute } from '../app/nav';
import { NameDialog } from './NameDialog';
import { chooseSortField, useViewState } from './viewState';

/** The open view's tools: the filter count, the sort controls and, once edited, the unsaved-changes chip. */
export function ViewTools({ entity, viewId }: { entity: string; viewId: Id | null }) {
  const { view, values, dirty, edit, revert } = useViewState(entity, viewId);
  const catalog = useFieldCatalog(entity, !!view);
  const [saving, setSaving] = useState(false);
  const [naming, setNaming] = useState(false);
  const navigate = useNavigate();
  if (!view) return null;
  const count = values.filters.length;
  const sort = values.sort[0];

  const save = async () => {
    setSaving(true);
    // A refused save keeps the edits and the chip; the toast carries the backend's message.
    const saved = await saveView({ ...view, ...values });
    setSaving(false);
    if (saved) revert();
  };

  const saveAsNew = async (name: string) => {
    const made = await saveView({ ...view, ...values, id: null, name, pinned: true, layout: view.layout });
    if (!made) return;
    setNaming(false);
    revert();
    navigate(viewRoute(made));
  };

  return (
    <div className="flex items-center gap-2 text-xs">
      <span className={count > 0 ? 'rounded-full bg-accent px-2 py-0.5 font-medium' : 'px-2 py-0.5 text-muted-foreground'}>
        {count > 0 ? `Filter · ${count}` : 'Filter'}
      </span>
      <label className="flex items-center gap-1">
        <span className="sr-only">Sort by</span>
        <select
          aria-label="Sort by"
          className="rounded border bg-background px-1 py-0.5"
          value={sort?.field ?? ''}
          onChange={(e) => edit({ sort: chooseSortField(values.sort, e.target.value) })}
        >
          <option value="">Default</option>
          {catalog.filter(sortable).map((f) => (
            <option key={f.key} value={f.key}>
              {f.label}
            </option>
          ))}
        </select>
      </label>
      {sort && (
        <select
          aria-label="Direction"
          className="rounded border bg-background px-1 py-0.5"
          value={sort.desc ? 'desc' : 'asc'}
          onChange={(e) => edit({ sort: [{ field: sort.field, desc: e.target.value === 'desc' }] })}
        >
          <option value="asc">Ascending</option>
          <option value="desc">Descending</option>
        </select>
      )}
      {dirty && (
        <span className="flex items-center gap-1 rounded-full bg-accent py-0.5 pl-2.5 pr-1">
          Unsaved changes
          <Button size="sm" variant="ghost" disabled={saving} onClick={() => void save()}>
            Save
          </Button>
          <Button size="sm" variant="ghost" disabled={saving} onClick={() => setNaming(true)}>
            Save as new
          </Button>
          <Button size="sm" variant="ghost" disabled={saving} onClick={revert}>
            Revert
          </Button>
        </span>
      )}
      {naming && <NameDialog title="Save as a view" initial={`${view.name} copy`} onSave={saveAsNew} onClose={() => setNaming(false)} />}
    </div>
  );
}
