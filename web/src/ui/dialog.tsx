import type { ComponentProps, ReactNode } from 'react';
import { AlertDialog, Dialog as RDialog } from 'radix-ui';
import { X } from 'lucide-react';
import { cn } from './cn';

// Dialogs on Radix. Pointer and focus moves into a toast (or the snippet picker, drawn above
// dialogs) never close the open dialog, so a toast's Undo can be pressed while it stays up.

export function fromToast(e: Event): boolean {
  const t = e.target as Element | null;
  return !!t?.closest?.('[data-sonner-toaster], [data-snippet-picker]');
}

export const keepOpenForToasts = {
  onPointerDownOutside: (e: Event) => fromToast(e) && e.preventDefault(),
  onFocusOutside: (e: Event) => fromToast(e) && e.preventDefault(),
  onInteractOutside: (e: Event) => fromToast(e) && e.preventDefault(),
};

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
  return (
    <RDialog.Root open={open} onOpenChange={onOpenChange}>
      <RDialog.Portal>
        <RDialog.Overlay className={overlay} />
        <RDialog.Content
          className={cn(panel, className)}
          style={width ? ({ '--dialog-w': `${width}px` } as React.CSSProperties) : undefined}
          {...keepOpenForToasts}
          {...(description === undefined ? { 'aria-describedby': undefined } : {})}
        >
          <RDialog.Title className="dialog-title text-base">{title}</RDialog.Title>
          {description !== undefined && (
            <RDialog.Description className={hiddenDescription ? 'sr-only' : 'mt-1 text-muted-foreground'}>
              {description}
            </RDialog.Description>
          )}
          <div className="mt-4">{children}</div>
          <RDialog.Close
            aria-label="Close"
            className="absolute right-3 top-3 rounded-md p-1 text-muted-foreground hover:bg-accent"
          >
            <X size={14} />
          </RDialog.Close>
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

export type AlertRootProps = ComponentProps<typeof AlertDialog.Root>;
export { AlertDialog };
export const dialogClasses = { overlay, panel };
