import { useEffect, useRef, useState, type ReactNode } from 'react';
import { DropdownMenu } from 'radix-ui';
import { motion } from 'motion/react';
import { MoreHorizontal } from 'lucide-react';
import { transitions } from '../theme/motion';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { useAutosave } from './useAutosave';
import { SavedMark, Section } from './layout';

// The frame shared by the record sheets: the panel at the right edge, its "More actions" menu
// and the autosaved notes.

// Open sheets, newest last: Escape closes only the top one.
const openSheets: object[] = [];

/** Where focus goes back to when a sheet closes: the opener, or the row or card standing for it. */
function focusTarget(opener: Element | null): HTMLElement | null {
  if (!(opener instanceof HTMLElement) || opener === document.body) return null;
  if (opener.isConnected) return opener;
  for (const attr of ['data-deal-id', 'data-row-id']) {
    const v = opener.getAttribute(attr);
    if (v !== null) return document.querySelector<HTMLElement>(`[${attr}=${JSON.stringify(v)}]`);
  }
  return null;
}

/**
 * The sheet's panel. Opening moves the focus into it; Escape closes the top-most sheet from
 * anywhere unless something else (a dialog, a menu, a field) took the key; closing hands the
 * focus back to what opened it.
 */
export function SheetPanel({ label, onClose, children }: { label: string; onClose: () => void; children: ReactNode }) {
  const panel = useRef<HTMLElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const me = {};
    openSheets.push(me);
    const opener = document.activeElement;
    const el = panel.current;
    if (el && !el.contains(document.activeElement)) el.focus({ preventScroll: true });
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || openSheets[openSheets.length - 1] !== me) return;
      e.preventDefault();
      close.current();
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      openSheets.splice(openSheets.indexOf(me), 1);
      const inside = el?.contains(document.activeElement) || document.activeElement === document.body;
      if (!inside) return;
      const back = focusTarget(opener);
      if (back) back.focus({ preventScroll: true });
      else (document.activeElement as HTMLElement | null)?.blur?.();
    };
  }, []);
  return (
    <motion.aside
      ref={panel}
      role="dialog"
      aria-modal={false}
      aria-label={label}
      tabIndex={-1}
      initial={{ x: 40, opacity: 0 }}
      animate={{ x: 0, opacity: 1, transition: transitions.base }}
      className="fixed inset-y-0 right-0 z-30 flex w-[min(560px,100vw)] flex-col border-l border-border bg-background shadow-2xl outline-none"
    >
      {children}
    </motion.aside>
  );
}

export const sheetMenuItem = 'rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

/** The "More actions" button and its menu of `SheetMenuItem`s. */
export function SheetMenu({ className, children }: { className?: string; children: ReactNode }) {
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <Button size="icon" variant="ghost" aria-label="More actions">
          <MoreHorizontal size={15} />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={4} className={cn('z-50 rounded-lg border border-border bg-popover p-1 shadow-lg', className)}>
          {children}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function SheetMenuItem({ onSelect, destructive, children }: { onSelect: () => void; destructive?: boolean; children: ReactNode }) {
  return (
    <DropdownMenu.Item className={cn(sheetMenuItem, destructive && 'text-destructive')} onSelect={onSelect}>
      {children}
    </DropdownMenu.Item>
  );
}

/** The Notes section: saved a moment after typing stops. */
export function NotesSection({ initial, placeholder, save }: { initial: string; placeholder: string; save: (text: string) => Promise<unknown> }) {
  const [text, setText] = useState(initial);
  const { saved } = useAutosave(text, save);
  return (
    <Section title="Notes" action={<SavedMark saved={saved} />}>
      <textarea
        aria-label="Notes"
        placeholder={placeholder}
        rows={4}
        value={text}
        onChange={(e) => setText(e.target.value)}
        className="w-full resize-y rounded-md border border-input bg-background px-2 py-1.5 outline-none focus:ring-2 focus:ring-ring"
      />
    </Section>
  );
}
