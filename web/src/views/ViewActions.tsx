import { DropdownMenu } from 'radix-ui';
import { MoreHorizontal } from 'lucide-react';
import { useNavigate } from 'react-router';
import { deleteView, reorderViews, saveView } from '../actions/records';
import type { SavedView } from '../api/types';
import { viewRoute } from '../shell/nav';
import { useApp } from '../store/appStore';
import { listRoute, neighbourOrder } from './viewState';
import type { ViewValues } from './viewState';

const item = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent';

interface Props {
  view: SavedView;
  values: ViewValues;
  saving: boolean;
  guarded: (run: () => Promise<SavedView | undefined>) => Promise<SavedView | undefined>;
  onRename: () => void;
  onDuplicate: () => void;
  onSaved: () => void;
}

/** The open view's menu: rename, pin, duplicate, move, change layout (deal views), delete. */
export function ViewActions({ view, values, saving, guarded, onRename, onDuplicate, onSaved }: Props) {
  const views = useApp((s) => s.views);
  const navigate = useNavigate();
  const up = neighbourOrder(views, view, -1);
  const down = neighbourOrder(views, view, 1);
  const otherLayout = view.layout === 'board' ? 'table' : 'board';

  const showAs = async () => {
    const saved = await guarded(() => saveView({ ...view, ...values, layout: otherLayout }));
    if (!saved) return;
    onSaved();
    navigate(viewRoute(saved));
  };

  const remove = async () => {
    if (await deleteView(view.id)) navigate(listRoute(view.entity));
  };

  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger
        aria-label="View actions"
        disabled={saving}
        className="inline-flex h-7 w-7 items-center justify-center rounded-md outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
      >
        <MoreHorizontal size={14} />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className="z-50 min-w-48 rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg">
          <DropdownMenu.Item className={item} onSelect={onRename}>
            Rename view…
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} onSelect={() => void guarded(() => saveView({ ...view, pinned: !view.pinned }))}>
            {view.pinned ? 'Unpin from sidebar' : 'Pin to sidebar'}
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} onSelect={onDuplicate}>
            Duplicate…
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} disabled={!up} onSelect={() => up && void reorderViews(up)}>
            Move up
          </DropdownMenu.Item>
          <DropdownMenu.Item className={item} disabled={!down} onSelect={() => down && void reorderViews(down)}>
            Move down
          </DropdownMenu.Item>
          {view.entity === 'deal' && (
            <DropdownMenu.Item className={item} onSelect={() => void showAs()}>
              {otherLayout === 'board' ? 'Show as a board' : 'Show as a table'}
            </DropdownMenu.Item>
          )}
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item className={`${item} text-destructive`} onSelect={() => void remove()}>
            Delete view
          </DropdownMenu.Item>
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
