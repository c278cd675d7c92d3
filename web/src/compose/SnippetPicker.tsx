import { useEffect, useRef, useState } from 'react';
import { createPortal } from 'react-dom';
import { api } from '../api/client';
import { appStore } from '../store/appStore';
import { cn } from '../ui/cn';
import { fillPlaceholders, matchSnippets, placeholderValues, recordOnScreen, setFieldText, snippetTrigger, type Snippet } from './placeholders';

type Field = HTMLInputElement | HTMLTextAreaElement;

interface Open {
  field: Field;
  start: number;
  items: Snippet[];
  left: number;
  top: number;
}

const textTypes = new Set(['text', 'search', 'email', 'url', '']);
const blurDelay = 120;

function snippetField(t: EventTarget | null): Field | null {
  if (t instanceof HTMLTextAreaElement) return t;
  if (t instanceof HTMLInputElement && textTypes.has((t.getAttribute('type') ?? '').toLowerCase())) return t;
  return null;
}

const mirrored = [
  'fontFamily',
  'fontSize',
  'fontWeight',
  'fontStyle',
  'letterSpacing',
  'wordSpacing',
  'paddingTop',
  'paddingRight',
  'paddingBottom',
  'paddingLeft',
  'borderTopWidth',
  'borderRightWidth',
  'borderBottomWidth',
  'borderLeftWidth',
  'borderStyle',
  'boxSizing',
  'lineHeight',
  'textTransform',
  'tabSize',
] as const;

/** Where the caret of `field` is on screen, measured on a hidden copy of its text up to the caret. */
function caretPoint(field: Field, caret: number): { left: number; top: number } {
  const style = getComputedStyle(field);
  const mirror = document.createElement('div');
  for (const p of mirrored) mirror.style[p] = style[p];
  const area = field instanceof HTMLTextAreaElement;
  Object.assign(mirror.style, {
    position: 'absolute',
    visibility: 'hidden',
    top: '0',
    left: '-9999px',
    overflow: 'hidden',
    width: `${field.offsetWidth}px`,
    whiteSpace: area ? 'pre-wrap' : 'pre',
    overflowWrap: area ? 'break-word' : 'normal',
  });
  mirror.textContent = field.value.slice(0, caret);
  const mark = document.createElement('span');
  mark.textContent = '\u200b';
  mirror.appendChild(mark);
  document.body.appendChild(mirror);
  const rect = field.getBoundingClientRect();
  const lineHeight = mark.offsetHeight || parseFloat(style.fontSize) * 1.2;
  const left = Math.min(rect.left + mark.offsetLeft - field.scrollLeft, rect.right - 16);
  const top = rect.top + mark.offsetTop + lineHeight + 4 - field.scrollTop;
  mirror.remove();
  return { left, top };
}

async function snippetText(body: string): Promise<string> {
  const { contactId, dealId } = recordOnScreen(location.hash);
  if (body.includes('{custom.')) {
    try {
      const r = (await api.textRender(body, null, contactId, dealId)) as { body: string };
      return r.body;
    } catch {
      return body;
    }
  }
  return fillPlaceholders(body, placeholderValues(contactId, dealId));
}

/** Replaces the ";" and the query typed after it with the snippet's filled text, caret after it. */
async function insertSnippet(o: Open, s: Snippet): Promise<void> {
  const text = await snippetText(s.body);
  const caret = o.field.selectionStart ?? o.field.value.length;
  const value = o.field.value;
  setFieldText(o.field, value.slice(0, o.start) + text + value.slice(caret), o.start + text.length);
}

/** The window's one snippet picker: ";" and a shortcut in any text field offer the snippets at the caret. */
export function SnippetPicker() {
  const [open, setOpen] = useState<Open | null>(null);
  const [active, setActive] = useState(0);
  const state = useRef<{ open: Open | null; active: number }>({ open: null, active: 0 });
  state.current = { open, active };

  useEffect(() => {
    let blurTimer: ReturnType<typeof setTimeout> | undefined;
    const close = () => setOpen(null);

    const onInput = (e: Event) => {
      const field = snippetField(e.target);
      if (!field) return;
      if (field.closest('[data-no-snippets]')) {
        close();
        return;
      }
      const caret = field.selectionStart ?? field.value.length;
      const trigger = snippetTrigger(field.value.slice(0, caret));
      const items = trigger ? matchSnippets(appStore.getState().snippets, trigger.query) : [];
      if (!trigger || items.length === 0) {
        if (state.current.open) close();
        return;
      }
      setActive(0);
      setOpen({ field, start: trigger.start, items, ...caretPoint(field, caret) });
    };

    const onKey = (e: KeyboardEvent) => {
      const { open: o, active: a } = state.current;
      if (!o || o.items.length === 0 || document.activeElement !== o.field) return;
      const n = o.items.length;
      let handled = true;
      if (e.key === 'ArrowDown') setActive((a + 1) % n);
      else if (e.key === 'ArrowUp') setActive((a - 1 + n) % n);
      else if (e.key === 'Enter' || e.key === 'Tab') {
        close();
        void insertSnippet(o, o.items[a] ?? o.items[0]);
      } else if (e.key === 'Escape') close();
      else handled = false;
      if (handled) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
    };

    const onFocusOut = (e: FocusEvent) => {
      if (e.target !== state.current.open?.field) return;
      clearTimeout(blurTimer);
      blurTimer = setTimeout(close, blurDelay);
    };

    window.addEventListener('input', onInput, true);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('focusout', onFocusOut, true);
    return () => {
      clearTimeout(blurTimer);
      window.removeEventListener('input', onInput, true);
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('focusout', onFocusOut, true);
    };
  }, []);

  if (!open) return null;
  const pick = (s: Snippet) => {
    setOpen(null);
    void insertSnippet(open, s);
  };
  return createPortal(
    <div
      data-snippet-picker
      role="listbox"
      aria-label="Snippets"
      // Pressing on the picker keeps the focus in the field.
      onMouseDown={(e) => e.preventDefault()}
      style={{ left: open.left, top: open.top, pointerEvents: 'auto' }}
      className="fixed z-[1000] w-72 overflow-hidden rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg"
    >
      {open.items.map((s, i) => (
        <div
          key={s.id}
          role="option"
          aria-selected={i === active}
          onMouseEnter={() => setActive(i)}
          onClick={() => pick(s)}
          className={cn('flex cursor-default items-baseline gap-2 rounded-md px-2 py-1.5 text-sm', i === active && 'bg-accent')}
        >
          <span className="shrink-0 font-mono text-xs">;{s.shortcut}</span>
          <span className="truncate text-muted-foreground">{s.body.split('\n')[0]}</span>
        </div>
      ))}
    </div>,
    document.body,
  );
}
