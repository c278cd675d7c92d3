import { useCallback, useMemo, useRef, useState, type RefObject } from 'react';
import { KeyboardSensor, PointerSensor, useSensor, useSensors, type DragEndEvent, type DragOverEvent, type DragStartEvent, type KeyboardCoordinateGetter } from '@dnd-kit/core';
import { sortableKeyboardCoordinates } from '@dnd-kit/sortable';
import type { Deal, Id, Stage } from '../api/types';
import { moveDeal } from '../actions/records';
import {
  columnJump,
  dragAnnouncements,
  findColumn,
  firstLimit,
  isColumnKey,
  moveAcross,
  moveWithin,
  neighbours,
  sameOrder,
  stageOfKey,
  type ColumnKey,
  type Columns,
} from './board';

const pointerOptions = { activationConstraint: { distance: 4 } };
const keyboardCodes = { start: ['Space'], cancel: ['Escape'], end: ['Space'] };

interface DragState {
  id: Id;
  startKey: ColumnKey;
  startOrder: Id[];
  columns: Columns;
}

interface DragInput {
  /** The columns as the store has them. */
  columns: Columns;
  deals: Map<Id, Deal>;
  stageById: Map<Id, Stage>;
  /** How many cards each column shows. */
  limits: Map<Id, number>;
  boardRef: RefObject<HTMLDivElement | null>;
  /** A deal dropped into a won stage from another. */
  onWon: (id: Id) => void;
}

/**
 * Dragging cards by pointer and keyboard: the columns while a card is carried, the column under
 * it, the sensors, the announcements, and the move once it is dropped.
 */
export function useBoardDrag({ columns: storeColumns, deals, stageById, limits, boardRef, onWon }: DragInput) {
  const [drag, setDrag] = useState<DragState | null>(null);
  const [overKey, setOverKey] = useState<ColumnKey | null>(null);
  const columns = drag?.columns ?? storeColumns;
  // Read by the drag announcements, which are made once.
  const spoken = useRef({ columns, deals, stageById });
  spoken.current = { columns, deals, stageById };
  const announcements = useMemo(
    () =>
      dragAnnouncements({
        title: (id) => spoken.current.deals.get(id as Id)?.title ?? 'the deal',
        stage: (id) => {
          const key = findColumn(spoken.current.columns, id);
          return key ? spoken.current.stageById.get(stageOfKey(key))?.name : undefined;
        },
      }),
    [],
  );
  const limitOf = useCallback((k: ColumnKey) => limits.get(stageOfKey(k)) ?? firstLimit, [limits]);

  // Left and Right jump between columns; Up and Down move within one.
  const coordinateGetter: KeyboardCoordinateGetter = useCallback(
    (event, args) => {
      if (event.code !== 'ArrowLeft' && event.code !== 'ArrowRight') return sortableKeyboardCoordinates(event, args);
      event.preventDefault();
      const board = boardRef.current;
      const rect = args.context.collisionRect;
      if (!board || !rect) return undefined;
      const cols = [...board.querySelectorAll<HTMLElement>('[data-column]')].map((el) => el.getBoundingClientRect());
      const jump = columnJump(event.code === 'ArrowRight' ? 'right' : 'left', rect, cols, board.getBoundingClientRect());
      if (!jump) return undefined;
      const before = board.scrollLeft;
      board.scrollLeft = before + jump.scroll;
      return { x: jump.x - (board.scrollLeft - before), y: jump.y };
    },
    [boardRef],
  );
  // Options of one identity: new ones make new sensors, and every card's drag hooks render again.
  const keyboardOptions = useMemo(() => ({ coordinateGetter, keyboardCodes }), [coordinateGetter]);
  const sensors = useSensors(useSensor(PointerSensor, pointerOptions), useSensor(KeyboardSensor, keyboardOptions));

  const focusCard = (id: Id) => requestAnimationFrame(() => boardRef.current?.querySelector<HTMLElement>(`[data-deal-id="${id}"]`)?.focus());

  const onDragStart = ({ active: a }: DragStartEvent) => {
    const key = findColumn(storeColumns, a.id);
    if (!key) return;
    setDrag({ id: a.id as Id, startKey: key, startOrder: storeColumns.get(key)!, columns: storeColumns });
  };

  const onDragOver = ({ active: a, over }: DragOverEvent) => {
    if (!over) return;
    setDrag((d) => {
      if (!d) return d;
      const from = findColumn(d.columns, a.id);
      const to = findColumn(d.columns, over.id);
      if (!from || !to) return d;
      setOverKey(to !== d.startKey ? to : null);
      if (from === to) return d;
      const target = d.columns.get(to)!;
      let index: number;
      if (isColumnKey(over.id)) {
        index = Math.min(target.length, limitOf(to));
      } else {
        const top = a.rect.current.translated?.top ?? 0;
        index = target.indexOf(over.id as Id) + (top > over.rect.top + over.rect.height / 2 ? 1 : 0);
      }
      return { ...d, columns: moveAcross(d.columns, d.id, from, to, index) };
    });
  };

  const endDrag = () => {
    setDrag(null);
    setOverKey(null);
  };

  const onDragEnd = ({ active: a, over }: DragEndEvent) => {
    const d = drag;
    endDrag();
    if (!d || !over) return;
    let cols = d.columns;
    const key = findColumn(cols, d.id);
    if (!key) return;
    if (over.id !== d.id && findColumn(cols, over.id) === key) {
      const ids = cols.get(key)!;
      const index = isColumnKey(over.id) ? Math.min(ids.length, limitOf(key)) - 1 : ids.indexOf(over.id as Id);
      cols = moveWithin(cols, key, d.id, index);
    }
    const order = cols.get(key)!;
    focusCard(a.id as Id);
    if (key === d.startKey && sameOrder(order, d.startOrder)) return;
    const [before, after] = neighbours(order, d.id);
    const stageId = stageOfKey(key);
    void moveDeal(d.id, stageId, before, after);
    if (key !== d.startKey && stageById.get(stageId)?.kind === 'won') onWon(d.id);
  };

  const onDragCancel = () => {
    const id = drag?.id;
    endDrag();
    if (id !== undefined) focusCard(id);
  };

  return {
    columns,
    dragged: drag ? (deals.get(drag.id) ?? null) : null,
    draggedId: drag?.id ?? null,
    overKey,
    sensors,
    announcements,
    handlers: { onDragStart, onDragOver, onDragEnd, onDragCancel },
  };
}
