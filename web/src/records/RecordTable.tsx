import {
  forwardRef,
  memo,
  useCallback,
  useDeferredValue,
  useImperativeHandle,
  useLayoutEffect,
  useRef,
  useState,
  type CSSProperties,
  type MouseEvent,
  type ReactNode,
} from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { ArrowDown, ArrowUp } from 'lucide-react';
import { crossFadeThreshold, transitions } from '../theme/motion';
import { cn } from '../ui/cn';

// The record table: every row up to 50 (animated), virtualised above that.

export interface Column<R> {
  id: string;
  label: string;
  width: string;
  sortable?: boolean;
  align?: 'right';
  cell: (row: R) => ReactNode;
  className?: string;
}

export interface SortState {
  key: string;
  desc: boolean;
}

export interface RecordTableProps<R extends { id: number }> {
  rows: R[];
  columns: Column<R>[];
  cursorId: number | null;
  selected: Set<number>;
  onRowClick: (e: MouseEvent, id: number) => void;
  onRowContextMenu?: (e: MouseEvent, id: number) => void;
  sort?: SortState | null;
  onSort?: (key: string) => void;
  version: string;
  isFresh?: (id: number) => boolean;
  rowHeight?: number;
  label: string;
}

export interface RecordTableHandle {
  scrollTo(index: number, instant: boolean): void;
}

type Handlers = { click: (e: MouseEvent, id: number) => void; menu: (e: MouseEvent, id: number) => void };

interface RowProps<R> {
  row: R;
  columns: Column<R>[];
  template: string;
  cursor: boolean;
  selected: boolean;
  marks: boolean;
  fresh: boolean;
  handlers: Handlers;
  top?: number;
  height: number;
  index: number;
  minWidth: number;
  sticky: boolean;
}

const headerHeight = 32;

/**
 * The narrowest the table may get: every column at its minimum, plus the selection mark and the
 * row's padding. Below it the table scrolls sideways instead of cutting columns off.
 */
export function tableMinWidth(widths: string[]): number {
  let px = 16 + 16;
  for (const w of widths) {
    const m = /^(?:minmax\()?\s*([\d.]+)px/.exec(w);
    if (m) px += Number(m[1]);
  }
  return px;
}

// The first column stays in view while the table scrolls sideways; it needs the row's own tint
// over an opaque ground so the cells passing under it do not show through.
const stickyCell = 'sticky left-0 z-[1] bg-background';
const stickyTint = (cursor: boolean, selected: boolean): CSSProperties | undefined => {
  const tint = selected ? 'var(--brand-soft)' : cursor ? 'var(--accent)' : null;
  return tint ? { backgroundImage: `linear-gradient(${tint}, ${tint})` } : undefined;
};

// Benchmarks count row renders by setting `window.__rowRenders`.
const renderCount = () => (globalThis as { __rowRenders?: { n: number } }).__rowRenders;

function RowView<R extends { id: number }>({ row, columns, template, cursor, selected, marks, fresh, handlers, top, height, index, minWidth, sticky }: RowProps<R>) {
  const counter = renderCount();
  if (counter) counter.n++;
  const style: CSSProperties | undefined =
    top === undefined
      ? undefined
      : // A placed row has a fixed box: containing it keeps a mounted row from laying out the page.
        { position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${top}px)`, contain: 'strict' };
  return (
    <div
      role="row"
      aria-selected={cursor}
      aria-rowindex={index + 2}
      data-row-id={row.id}
      data-selected={selected || undefined}
      onClick={(e) => handlers.click(e, row.id)}
      onContextMenu={(e) => handlers.menu(e, row.id)}
      style={{ ...style, gridTemplateColumns: template, height, minWidth }}
      className={cn('grid items-center border-b border-border/60 px-2', cursor && 'bg-accent', selected && 'bg-brand-soft', fresh && 'flash-new')}
    >
      <div role="gridcell" className="flex justify-center">
        {marks && <span aria-hidden className={cn('h-2 w-2 rounded-full border border-brand', selected && 'bg-brand')} />}
      </div>
      {columns.map((c, i) => (
        <div
          role="gridcell"
          key={c.id}
          className={cn('min-w-0 truncate px-2', c.align === 'right' && 'text-right tabular-nums', c.className, sticky && i === 0 && stickyCell)}
          style={sticky && i === 0 ? stickyTint(cursor, selected) : undefined}
        >
          {c.cell(row)}
        </div>
      ))}
    </div>
  );
}

const Row = memo(RowView) as typeof RowView;

/**
 * The header's tracks resolved to pixels, for the rows. Flexible tracks (`fr`, `minmax`) make
 * every row size its grid from its cells' content; fixed tracks are laid out without looking at
 * the cells, which keeps scrolling a long list cheap. Follows the header's width.
 */
function useResolvedTemplate(header: React.RefObject<HTMLDivElement | null>, template: string): string {
  const [resolved, setResolved] = useState<{ of: string; px: string } | null>(null);
  useLayoutEffect(() => {
    const el = header.current;
    if (!el) return;
    const read = () => {
      const px = getComputedStyle(el).gridTemplateColumns;
      // Only a list of lengths is usable; anything else keeps the flexible template.
      if (!/^[\d.]+px( [\d.]+px)*$/.test(px)) return;
      setResolved((r) => (r?.of === template && r.px === px ? r : { of: template, px }));
    };
    read();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [header, template]);
  return resolved?.of === template ? resolved.px : template;
}

/**
 * Whether the table is narrower than its columns' minimum and scrolls sideways. Only then does
 * the first column stick: a sticky cell is a layer of its own in every row, which the browser
 * places again on every frame of a vertical scroll.
 */
function useScrollsSideways(scroller: React.RefObject<HTMLDivElement | null>, minWidth: number): boolean {
  const [width, setWidth] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const read = () => setWidth(el.clientWidth);
    read();
    if (typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(read);
    ro.observe(el);
    return () => ro.disconnect();
  }, [scroller]);
  return width === null || width < minWidth;
}

/**
 * Rows slide into place when rows come or go. A new order of the same rows (a re-sort, a
 * rescore) is shown at once: sliding every row to its new place makes them pass over each other.
 */
function useSlideOnlyWhenRowsComeOrGo(rows: { id: number }[], animated: boolean): boolean {
  const prev = useRef<{ rows: { id: number }[]; ids: Set<number> } | null>(null);
  const last = animated ? prev.current : null;
  let slide = true;
  if (last && last.rows !== rows && last.ids.size === rows.length && rows.every((r) => last.ids.has(r.id))) {
    slide = rows.every((r, i) => last.rows[i]?.id === r.id);
  }
  useLayoutEffect(() => {
    if (!animated) prev.current = null;
    else if (prev.current?.rows !== rows) prev.current = { rows, ids: new Set(rows.map((r) => r.id)) };
  });
  return slide;
}

interface HeaderProps<R> {
  headerRef: React.RefObject<HTMLDivElement | null>;
  template: string;
  minWidth: number;
  columns: Column<R>[];
  sort: SortState | null | undefined;
  onHeader: (id: string) => void;
  sideways: boolean;
}

// Apart from the rows: a scroll step re-renders the table, not its header.
const Header = memo(function Header<R>({ headerRef, template, minWidth, columns, sort, onHeader, sideways }: HeaderProps<R>) {
  return (
    <div
      ref={headerRef}
      role="row"
      aria-rowindex={1}
      className="sticky top-0 z-[2] grid h-8 items-center border-b border-border bg-background px-2 text-xs text-muted-foreground"
      style={{ gridTemplateColumns: template, minWidth }}
    >
      <div role="columnheader" aria-label="Selection" />
      {columns.map((c, i) => {
        const active = sort?.key === c.id;
        const arrow = active ? sort!.desc ? <ArrowDown size={12} aria-hidden /> : <ArrowUp size={12} aria-hidden /> : null;
        const right = c.align === 'right';
        return (
          <div
            role="columnheader"
            key={c.id}
            aria-sort={active ? (sort!.desc ? 'descending' : 'ascending') : undefined}
            className={cn('min-w-0 px-2', right && 'text-right', sideways && i === 0 && stickyCell)}
          >
            {c.sortable ? (
              <button type="button" onClick={() => onHeader(c.id)} className={cn('inline-flex items-center gap-1 hover:text-foreground', right && 'flex-row-reverse')}>
                {c.label}
                {arrow}
              </button>
            ) : (
              c.label
            )}
          </div>
        );
      })}
    </div>
  );
}) as <R>(p: HeaderProps<R>) => ReactNode;

/**
 * The virtualised rows' box, fading in when it first shows (a new search, sort or view remounts
 * it). A plain element animated once: an animation component re-renders with every scroll step.
 */
function FadeIn({ style, children }: { style: CSSProperties; children: ReactNode }) {
  const el = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const d = el.current;
    if (d && typeof d.animate === 'function') {
      d.animate([{ opacity: 0 }, { opacity: 1 }], { duration: transitions.fast.duration * 1000, easing: `cubic-bezier(${transitions.fast.ease.join(', ')})` });
    }
  }, []);
  return (
    <div ref={el} style={style}>
      {children}
    </div>
  );
}

function RecordTableInner<R extends { id: number }>(props: RecordTableProps<R>, ref: React.Ref<RecordTableHandle>) {
  const { rows, columns, cursorId, selected, sort, onSort, version, isFresh, rowHeight = 36, label } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const template = `16px ${columns.map((c) => c.width).join(' ')}`;
  const minWidth = tableMinWidth(columns.map((c) => c.width));
  const virtual = rows.length > crossFadeThreshold;
  const header = useRef<HTMLDivElement>(null);
  const rowTemplate = useResolvedTemplate(header, template);
  const sideways = useScrollsSideways(scroller, minWidth);

  // One identity for the table's life: rows never re-render because a parent's handler changed.
  const live = useRef(props);
  live.current = props;
  const handlers = useRef<Handlers>({
    click: (e, id) => live.current.onRowClick(e, id),
    menu: (e, id) => live.current.onRowContextMenu?.(e, id),
  }).current;

  const virtualizer = useVirtualizer({
    count: virtual ? rows.length : 0,
    getScrollElement: () => scroller.current,
    estimateSize: () => rowHeight,
    overscan: 6,
    // The sticky header sits above the rows inside the scroller.
    scrollMargin: headerHeight,
    scrollPaddingStart: headerHeight,
  });
  // The rows of a new window render at transition priority: a scroll step paints at once with
  // the rows already mounted, and a fling of many screens never waits for the windows it passes.
  const items = useDeferredValue(virtualizer.getVirtualItems());

  useImperativeHandle(ref, () => ({
    scrollTo(index, instant) {
      if (!live.current.rows.length) return;
      if (live.current.rows.length > crossFadeThreshold) {
        virtualizer.scrollToIndex(index, { align: 'auto', behavior: instant ? 'auto' : 'smooth' });
        return;
      }
      const id = live.current.rows[index]?.id;
      scroller.current?.querySelector(`[data-row-id="${id}"]`)?.scrollIntoView({ block: 'nearest', behavior: instant ? 'auto' : 'smooth' });
    },
  }));

  const marks = selected.size > 0;
  const rowProps = (r: R, index: number) => ({
    row: r,
    columns,
    template: rowTemplate,
    cursor: r.id === cursorId,
    selected: selected.has(r.id),
    marks,
    fresh: isFresh?.(r.id) ?? false,
    handlers,
    height: rowHeight,
    index,
    minWidth,
    sticky: sideways,
  });
  const onHeader = useCallback((id: string) => onSort?.(id), [onSort]);
  const slide = useSlideOnlyWhenRowsComeOrGo(rows, !virtual);

  return (
    <div role="grid" aria-label={label} aria-rowcount={rows.length + 1} className="flex h-full min-h-0 flex-col">
      <div ref={scroller} className="scrollbar-thin min-h-0 flex-1 overflow-auto [scroll-padding-top:32px]" data-testid="record-table-body">
        <Header headerRef={header} template={template} minWidth={minWidth} columns={columns} sort={sort} onHeader={onHeader} sideways={sideways} />
        {virtual ? (
          <FadeIn key={version} style={{ height: virtualizer.getTotalSize(), minWidth, position: 'relative', contain: 'strict' }}>
            {items.map((v) => {
              const r = rows[v.index];
              return r && <Row key={r.id} {...rowProps(r, v.index)} top={v.start - headerHeight} />;
            })}
          </FadeIn>
        ) : (
          <AnimatePresence initial={false}>
            {rows.map((r, i) => (
              <motion.div
                key={r.id}
                layout={slide ? 'position' : false}
                initial={{ opacity: 0, y: 6 }}
                animate={{ opacity: 1, y: 0, transition: transitions.base }}
                exit={{ opacity: 0, transition: transitions.exitFast }}
              >
                <Row {...rowProps(r, i)} />
              </motion.div>
            ))}
          </AnimatePresence>
        )}
      </div>
    </div>
  );
}

export const RecordTable = forwardRef(RecordTableInner) as <R extends { id: number }>(
  props: RecordTableProps<R> & { ref?: React.Ref<RecordTableHandle> },
) => ReturnType<typeof RecordTableInner>;
