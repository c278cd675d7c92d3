import { useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { saveView } from '../actions/records';
import type { Id, SavedView } from '../api/types';
import { viewRoute } from '../shell/nav';
import { NameDialog } from '../records/layout';
import { Button } from '../ui/button';
import { FilterBuilder } from './FilterBuilder';
import { useFieldCatalog } from './useFieldCatalog';
import { ViewActions } from './ViewActions';
import { useViewState } from './viewState';

const chip = 'flex items-center gap-1 rounded-full bg-accent py-0.5 pl-2.5 pr-1 text-xs';

type Naming = { title: string; initial: string; description?: string; save: (name: string) => Promise<unknown> } | null;

/**
 * A list's view tools: the filter builder with the sort, the chip for unsaved edits ("Unsaved
 * changes" with a view, "Filtered" without), and the open view's actions.
 */
export function ViewTools({ entity, viewId }: { entity: string; viewId: Id | null }) {
  const { view, values, dirty, edit, revert } = useViewState(entity, viewId);
  const catalog = useFieldCatalog(entity);
  const [saving, setSaving] = useState(false);
  const [naming, setNaming] = useState<Naming>(null);
  const busy = useRef(false);
  const navigate = useNavigate();
  const filtered = !view && (values.filters.length > 0 || values.sort.length > 0);

  // One save at a time; a refused save keeps the edits and the chip, the toast carries the backend's message.
  const guarded = async (run: () => Promise<SavedView | undefined>) => {
    if (busy.current) return undefined;
    busy.current = true;
    setSaving(true);
    try {
      return await run();
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const save = async () => {
    if (!view) return;
    const saved = await guarded(() => saveView({ ...view, ...values }));
    if (saved) revert();
  };

  const saveAsNew = async (name: string) => {
    const made = await guarded(() => saveView({ id: null, entity, name, ...values, groupBy: null, layout: view?.layout ?? 'table', pinned: true, position: 0 }));
    if (!made) return;
    setNaming(null);
    revert();
    navigate(viewRoute(made));
  };

  const askName = () =>
    setNaming({
      title: 'Save as a view',
      initial: view ? `${view.name} copy` : '',
      description: 'Saved views sit in the sidebar, under their list',
      save: saveAsNew,
    });

  const rename = (v: SavedView) =>
    setNaming({
      title: 'Rename view',
      initial: v.name,
      save: async (name) => {
        const saved = await guarded(() => saveView({ ...v, name }));
        if (saved) setNaming(null);
      },
    });

  return (
    <div className="flex items-center gap-2 text-xs">
      <FilterBuilder catalog={catalog} filters={values.filters} sort={values.sort} onFilters={(filters) => edit({ filters })} onSort={(sort) => edit({ sort })} />
      {dirty && view && (
        <span className={chip}>
          Unsaved changes
          <Button size="sm" variant="ghost" disabled={saving} onClick={() => void save()}>
            Save
          </Button>
          <Button size="sm" variant="ghost" disabled={saving} onClick={askName}>
            Save as new
          </Button>
          <Button size="sm" variant="ghost" disabled={saving} onClick={revert}>
            Revert
          </Button>
        </span>
      )}
      {filtered && (
        <span className={chip}>
          Filtered
          <Button size="sm" variant="ghost" disabled={saving} onClick={askName}>
            Save as view
          </Button>
          <Button size="sm" variant="ghost" onClick={revert}>
            Clear
          </Button>
        </span>
      )}
      {view && <ViewActions view={view} values={values} saving={saving} guarded={guarded} onRename={() => rename(view)} onDuplicate={askName} onSaved={revert} />}
      <NameDialog
        open={!!naming}
        onOpenChange={(o) => !o && setNaming(null)}
        title={naming?.title ?? ''}
        description={naming?.description}
        initial={naming?.initial ?? ''}
        label="View name"
        placeholder="e.g. Hot leads"
        onSubmit={(name) => void naming?.save(name)}
      />
    </div>
  );
}
