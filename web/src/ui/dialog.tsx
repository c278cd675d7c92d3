import { useState, type ReactNode } from 'react';
import { Dialog as RDialog } from 'radix-ui';
import { X } from 'lucide-react';
import { cn } from './cn';

// Dialogs on Radix. Pointer and focus moves into a toast (or the snippet picker, drawn above
// dialogs) never close the open dialog, so a toast's Undo can be pressed while it stays up.
// A side panel (the assistant's) stays usable beside dialogs: a dialog opened while it is open is
// not modal, and a pointer-down, focus move or Escape inside the panel leaves the dialog open.

export function fromToast(e: Event): boolean {
  const t = e.target as Element | null;
  return !!t?.closest?.('[data-sonner-toaster], [data-snippet-picker]');
}

let sidePanel: HTMLElement | null = null;

/** The side panel registers its element while it is mounted (null when it goes). */
export function setSidePanel(el: HTMLElement | null): void {
  sidePanel = el;
}

/** Whether an event happened in the side panel: by its target, or by the pointer's position. */
export function inSidePanel(e: Event): boolean {
  const panel = sidePanel;
  if (!panel) return false;
  if (e.target instanceof Node && panel.contains(e.target)) return true;
  // Radix wraps the pointer-down; its target may have left the page by the time it is handled.
  const o = (e as CustomEvent<{ originalEvent?: Event } | null>).detail?.originalEvent ?? e;
  if (!(o instanceof MouseEvent)) return false;
  const r = panel.getBoundingClientRect();
  return o.clientX >= r.left && o.clientX < r.right && o.clientY >= r.top && o.clientY < r.bottom;
}

const keep = (e: Event) => (fromToast(e) || inSidePanel(e)) && e.preventDefault();

/** Spread on every dialog's content. */
export const keepOpen = {
  onPointerDownOutside: keep,
  onFocusOutside: keep,
  onInteractOutside: keep,
  onEscapeKeyDown: (e: KeyboardEvent) => inSidePanel(e) && e.preventDefault(),
};

/** Whether a dialog is modal: decided each time it opens, by whether the side panel is open. */
export function useModal(open: boolean): boolean {
  const [at, setAt] = useState({ open, modal: sidePanel === null });
  if (at.open === open) return at.modal;
  const next = { open, modal: open ? sidePanel === null : at.modal };
  setAt(next);
  return next.modal;
}

const overlay = 'fixed inset-0 z-40 bg-black/30 data-[state=open]:animate-in';
const panel =
  'fixed left-1/2 top-1/2 z-50 w-[min(92vw,var(--dialog-w,480px))] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-border bg-popover p-5 text-foreground shadow-xl outline-none';

export interface DialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: ReactNode;
  description?: ReactNode;
  /** Read by assistive technology only. */
  hiddenDescription?: boolean;
  children?: ReactNode;
  className?: string;
  width?: number;
}

export function Dialog({ open, onOpenChange, title, description, hiddenDescription, children, className, width }: DialogProps) {
  const modal = useModal(open);
  return (
    <RDialog.Root open={open} onOpenChange={onOpenChange} modal={modal}>
      <RDialog.Portal>
        <RDialog.Overlay className={overlay} />
        <RDialog.Content
          className={cn(panel, className)}
          style={width ? ({ '--dialog-w': `${width}px` } as React.CSSProperties) : undefined}
          {...keepOpen}
          {...(description === undefined ? { 'aria-describedby': undefined } : {})}
        >
          <RDialog.Title className="dialog-title text-base">{title}</RDialog.Title>
          {description !== undefined && <RDialog.Description className={hiddenDescription ? 'sr-only' : 'mt-1 text-muted-foreground'}>{description}</RDialog.Description>}
          <div className="mt-4">{children}</div>
          <RDialog.Close aria-label="Close" className="absolute right-3 top-3 rounded-md p-1 text-muted-foreground hover:bg-accent">
            <X size={14} />
          </RDialog.Close>
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

export const dialogClasses = { overlay, panel };
