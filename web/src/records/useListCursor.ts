import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { clickRow, deletePlan, stepIndex, type CursorState, type RowId } from './cursor';

// Keyboard cursor and multi-selection for a list. One window listener for the list's life;
// it reads the current inputs through a ref.

export interface ListCursorInput {
  ids: RowId[];
  enabled: boolean;
  onOpen: (id: RowId) => void;
  onDelete?: (ids: RowId[]) => void;
  keys?: Record<string, (id: RowId) => void>;
  scrollTo?: (index: number, instant: boolean) => void;
}

function isTyping(target: EventTarget | null): boolean {
  const el = (target ?? document.activeElement) as HTMLElement | null;
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || el.isContentEditable === true;
}

function overlayOpen(): boolean {
  return !!document.querySelector('[role="dialog"], [role="alertdialog"], [data-command-palette]');
}

export function useListCursor(input: ListCursorInput) {
  const [cursorId, setCursorId] = useState<RowId | null>(null);
  const [selected, setSelected] = useState<Set<RowId>>(() => new Set());
  const anchor = useRef<RowId | null>(null);
  const live = useRef({ input, cursorId, selected });
  live.current = { input, cursorId, selected };

  const moveTo = useCallback((index: number, instant = false) => {
    const { ids, scrollTo } = live.current.input;
    if (ids.length === 0) return;
    const i = Math.min(ids.length - 1, Math.max(0, index));
    setCursorId(ids[i]);
    scrollTo?.(i, instant);
  }, []);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const { input: inp, cursorId: cur, selected: sel } = live.current;
      if (!inp.enabled || e.defaultPrevented) return;
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      if (isTyping(e.target) || overlayOpen()) return;
      const key = e.key;
      if (key === 'j' || key === 'ArrowDown' || key === 'k' || key === 'ArrowUp') {
        const i = stepIndex(inp.ids, cur, key === 'j' || key === 'ArrowDown' ? 1 : -1);
        if (i === null) return;
        e.preventDefault();
        moveTo(i, e.repeat);
        if (!e.shiftKey && sel.size > 0) setSelected(new Set());
        return;
      }
      if (key === 'Enter') {
        if (cur !== null && inp.ids.includes(cur)) {
          e.preventDefault();
          inp.onOpen(cur);
        }
        return;
      }
      if (key === 'Backspace' || key === 'Delete') {
        if (!inp.onDelete) return;
        const plan = deletePlan(inp.ids, { cursorId: cur, selected: sel, anchor: anchor.current });
        if (plan.targets.length === 0) return;
        e.preventDefault();
        inp.onDelete(plan.targets);
        setSelected(new Set());
        setCursorId(plan.cursorId);
        return;
      }
      if (key === 'Escape') {
        if (sel.size > 0) {
          e.preventDefault();
          setSelected(new Set());
        }
        return;
      }
      const action = inp.keys?.[key.toLowerCase()];
      if (action && cur !== null && inp.ids.includes(cur)) {
        e.preventDefault();
        action(cur);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [moveTo]);

  const onRowClick = useCallback((e: MouseEvent | { ctrlKey: boolean; metaKey?: boolean; shiftKey: boolean }, id: RowId) => {
    const { input: inp, cursorId: cur, selected: sel } = live.current;
    const kind = e.ctrlKey || e.metaKey ? 'toggle' : e.shiftKey ? 'range' : 'plain';
    const next = clickRow(inp.ids, { cursorId: cur, selected: sel, anchor: anchor.current } as CursorState, id, kind);
    anchor.current = next.anchor;
    setCursorId(next.cursorId);
    setSelected(next.selected);
    if (next.open) inp.onOpen(id);
  }, []);

  return { cursorId, setCursorId, selected, setSelected, onRowClick, moveTo };
}
