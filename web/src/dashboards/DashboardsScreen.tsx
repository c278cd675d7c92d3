import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { DropdownMenu } from 'radix-ui';
import { motion } from 'motion/react';
import { GripVertical, MoreHorizontal, Plus, X } from 'lucide-react';
import { PageHeader } from '../shell/PageHeader';
import { NameDialog } from '../records/layout';
import { DrillDown, type DrillTarget } from '../reports/DrillDown';
import { springs } from '../theme/motion';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { AddTileDialog } from './AddTileDialog';
import { addTile, columnWidth, gridHeight, moveBy, removeTile, resizeBy, rowUnit, settle, snap, tileBox } from './grid';
import { TileBody } from './TileBody';
import { useDashboards } from './useDashboards';
import { tileTitle, withKeys, withoutKeys, type EditTile } from './tiles';

const item = 'flex cursor-default select-none items-center rounded-md px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent';

interface Drag {
  key: string;
  mode: 'move' | 'resize';
  startX: number;
  startY: number;
  dx: number;
  dy: number;
}

function useWidth(ref: React.RefObject<HTMLElement | null>): number {
  const [w, setW] = useState(0);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    setW(el.clientWidth);
    const ro = new ResizeObserver(() => setW(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  return w;
}

export function DashboardsScreen() {
  const { list, current, choose, save, removeCurrent: remove } = useDashboards();
  const [edit, setEdit] = useState<EditTile[] | null>(null);
  const [naming, setNaming] = useState<'new' | 'rename' | null>(null);
  const [adding, setAdding] = useState(false);
  const [drill, setDrill] = useState<DrillTarget | null>(null);
  const [drag, setDrag] = useState<Drag | null>(null);
  const seqRef = useRef(0);

  const saveLayout = async () => {
    if (!current || !edit) return;
    const saved = await save({ ...current, tiles: withoutKeys(edit) });
    if (saved) setEdit(null);
  };

  const onName = async (name: string) => {
    const mode = naming;
    setNaming(null);
    if (mode === 'rename' && current) {
      await save({ ...current, name });
      return;
    }
    const made = await save({ name, position: list?.length ?? 0, tiles: [] });
    if (made) {
      choose(made.id);
      setEdit([]);
    }
  };

  const editing = edit !== null;
  const tiles: EditTile[] = edit ?? (current ? withKeys(current.tiles) : []);
  const gridRef = useRef<HTMLDivElement>(null);
  const width = useWidth(gridRef);
  const u = columnWidth(width);

  // Pointer drags: the tile follows the pointer; release applies the snapped place and settles.
  useEffect(() => {
    if (!drag) return;
    const move = (e: PointerEvent) => setDrag((d) => d && { ...d, dx: e.clientX - d.startX, dy: e.clientY - d.startY });
    const up = () => {
      setDrag((d) => {
        if (d)
          setEdit((tl) =>
            tl
              ? settle(
                  tl.map((t) => (t.key === d.key ? snap(t, d.mode, d.dx, d.dy, u) : t)),
                  d.key,
                )
              : tl,
          );
        return null;
      });
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('pointercancel', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('pointercancel', up);
    };
  }, [drag !== null, u]); // eslint-disable-line react-hooks/exhaustive-deps

  const onTileKey = (e: React.KeyboardEvent, key: string) => {
    const d = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] }[e.key];
    if (!d || e.target !== e.currentTarget) return;
    e.preventDefault();
    setEdit(
      (tl) =>
        tl &&
        settle(
          tl.map((t) => (t.key === key ? (e.shiftKey ? resizeBy(t, d[0]!, d[1]!) : moveBy(t, d[0]!, d[1]!)) : t)),
          key,
        ),
    );
  };

  const onDrill = useCallback((t: DrillTarget) => setDrill(t), []);
  const closeDrill = useCallback(() => setDrill(null), []);
  const dragged = drag ? tiles.find((t) => t.key === drag.key) : undefined;
  const ghost = drag && dragged ? snap(dragged, drag.mode, drag.dx, drag.dy, u) : null;

  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Dashboards" subtitle={editing ? 'Editing layout · drag a tile by its title, resize from its corner' : undefined}>
        {editing ? (
          <>
            <Button size="sm" variant="outline" onClick={() => setAdding(true)}>
              <Plus size={14} /> Add tile
            </Button>
            <Button size="sm" variant="ghost" onClick={() => setEdit(null)}>
              Cancel
            </Button>
            <Button size="sm" variant="primary" onClick={() => void saveLayout()}>
              Save layout
            </Button>
          </>
        ) : (
          <>
            <Button size="sm" variant="outline" disabled={!current} onClick={() => current && setEdit(withKeys(current.tiles))}>
              Edit layout
            </Button>
            <DropdownMenu.Root>
              <DropdownMenu.Trigger
                aria-label="Dashboard actions"
                disabled={!current}
                className="inline-flex h-7 w-7 items-center justify-center rounded-md outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50"
              >
                <MoreHorizontal size={14} />
              </DropdownMenu.Trigger>
              <DropdownMenu.Portal>
                <DropdownMenu.Content align="end" sideOffset={6} className="z-50 min-w-48 rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg">
                  <DropdownMenu.Item className={item} onSelect={() => setNaming('rename')}>
                    Rename…
                  </DropdownMenu.Item>
                  <DropdownMenu.Item className={`${item} text-destructive`} disabled={(list?.length ?? 0) < 2} onSelect={() => void remove()}>
                    Delete dashboard
                  </DropdownMenu.Item>
                </DropdownMenu.Content>
              </DropdownMenu.Portal>
            </DropdownMenu.Root>
          </>
        )}
      </PageHeader>
      <div className="flex items-center gap-1 border-b border-border px-6 py-2">
        <div role="tablist" aria-label="Dashboards" className="flex gap-1">
          {(list ?? []).map((d) => (
            <button
              key={d.id}
              type="button"
              role="tab"
              aria-selected={d.id === current?.id}
              className={cn('rounded-md px-3 py-1 text-sm', d.id === current?.id ? 'bg-secondary text-foreground' : 'text-muted-foreground hover:bg-accent')}
              onClick={() => {
                if (d.id === current?.id) return;
                setEdit(null);
                choose(d.id);
              }}
            >
              {d.name}
            </button>
          ))}
        </div>
        <Button size="sm" variant="ghost" onClick={() => setNaming('new')}>
          <Plus size={14} /> New dashboard
        </Button>
      </div>
      <main aria-label="Dashboard" className="min-h-0 flex-1 overflow-auto p-6">
        <div ref={gridRef} className="relative" style={{ height: gridHeight(tiles, editing) }}>
          {editing && tiles.length === 0 && <p className="py-4 text-center text-sm text-muted-foreground">Add a tile to start this dashboard</p>}
          {width > 0 && ghost && (
            <div aria-hidden className="pointer-events-none absolute rounded-xl border-2 border-dashed border-brand bg-brand-soft" style={tileBox(ghost, u)} />
          )}
          {width > 0 &&
            tiles.map((t) => {
              const title = tileTitle(t);
              const box = tileBox(t, u);
              const live = drag?.key === t.key ? drag : null;
              const shown = live
                ? live.mode === 'move'
                  ? { ...box, left: box.left + live.dx, top: box.top + live.dy }
                  : { ...box, width: Math.max(u, box.width + live.dx), height: Math.max(rowUnit, box.height + live.dy) }
                : box;
              return (
                <motion.section
                  key={t.key}
                  aria-label={editing ? `${title}. Arrow keys move, Shift and arrow keys resize.` : title}
                  tabIndex={editing ? 0 : undefined}
                  onKeyDown={editing ? (e) => onTileKey(e, t.key) : undefined}
                  initial={false}
                  animate={shown}
                  transition={live ? { duration: 0 } : springs.smooth}
                  className={cn(
                    'absolute flex flex-col overflow-hidden rounded-xl border border-border bg-card outline-none focus-visible:ring-2 focus-visible:ring-ring',
                    live && 'z-10 shadow-lg',
                  )}
                  data-tile={t.key}
                  data-place={`${t.x},${t.y},${t.w},${t.h}`}
                >
                  <header
                    className={cn('flex h-8 shrink-0 items-center gap-1.5 px-3 text-xs text-muted-foreground', editing && 'cursor-grab touch-none')}
                    onPointerDown={
                      editing
                        ? (e) => {
                            if ((e.target as Element).closest('button')) return;
                            e.preventDefault();
                            setDrag({ key: t.key, mode: 'move', startX: e.clientX, startY: e.clientY, dx: 0, dy: 0 });
                          }
                        : undefined
                    }
                  >
                    {editing && <GripVertical size={12} aria-hidden />}
                    <span className="min-w-0 flex-1 truncate">{title}</span>
                    {editing && (
                      <button
                        type="button"
                        aria-label={`Remove ${tileTitle(t) || 'tile'}`}
                        className="rounded p-0.5 hover:bg-accent"
                        onClick={() => setEdit((tl) => tl && removeTile(tl, t.key))}
                      >
                        <X size={12} />
                      </button>
                    )}
                  </header>
                  <div className={cn('min-h-0 flex-1 px-3 pb-3', editing && 'pointer-events-none')}>
                    <TileBody tile={t} onDrill={onDrill} />
                  </div>
                  {editing && (
                    <div
                      aria-hidden
                      className="absolute bottom-0 right-0 h-4 w-4 cursor-se-resize touch-none"
                      onPointerDown={(e) => {
                        e.preventDefault();
                        setDrag({ key: t.key, mode: 'resize', startX: e.clientX, startY: e.clientY, dx: 0, dy: 0 });
                      }}
                    >
                      <svg viewBox="0 0 16 16" className="h-4 w-4 text-muted-foreground">
                        <path d="M14 6v8H6" fill="none" stroke="currentColor" strokeWidth="1.5" />
                      </svg>
                    </div>
                  )}
                </motion.section>
              );
            })}
        </div>
      </main>
      <NameDialog
        open={naming !== null}
        onOpenChange={(o) => !o && setNaming(null)}
        title={naming === 'rename' ? 'Rename dashboard' : 'New dashboard'}
        initial={naming === 'rename' ? (current?.name ?? '') : ''}
        onSubmit={(n) => void onName(n)}
      />
      <AddTileDialog
        open={adding}
        onOpenChange={setAdding}
        onAdd={(t) => {
          setAdding(false);
          setEdit((tl) => addTile(tl ?? [], { ...t, x: 0, y: 0, key: `n${++seqRef.current}` }));
        }}
      />
      <DrillDown target={drill} onClose={closeDrill} />
    </div>
  );
}
