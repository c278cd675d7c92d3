import { useEffect, useRef, useState } from 'react';
import { Dialog as RDialog } from 'radix-ui';
import { Button } from './button';
import { dialogClasses, keepOpen, useModal } from './dialog';

// The window's one confirmation dialog for destructive steps. An alert dialog on the plain dialog
// primitive, so it too can open without being modal beside the side panel: only Cancel, the
// confirm button or Escape end it, never a click elsewhere.

export interface ConfirmRequest {
  title: string;
  description?: string;
  confirmLabel?: string;
}

interface Pending extends ConfirmRequest {
  answer: (ok: boolean) => void;
}

let pending: Pending | null = null;
const listeners = new Set<(p: Pending | null) => void>();
const publish = () => listeners.forEach((l) => l(pending));

/** Asks for confirmation; a newer request answers a pending one with false. */
export function confirmAction(req: ConfirmRequest): Promise<boolean> {
  pending?.answer(false);
  return new Promise((resolve) => {
    const p: Pending = {
      ...req,
      answer: (ok) => {
        if (pending === p) pending = null;
        resolve(ok);
        publish();
      },
    };
    pending = p;
    publish();
  });
}

export function ConfirmDialog() {
  const [req, setReq] = useState<Pending | null>(pending);
  const [pressed, setPressed] = useState(false);
  useEffect(() => {
    const l = (p: Pending | null) => {
      setReq(p);
      setPressed(false);
    };
    listeners.add(l);
    return () => void listeners.delete(l);
  }, []);
  const cancel = useRef<HTMLButtonElement>(null);
  const modal = useModal(req !== null);
  const stay = (e: Event) => e.preventDefault();
  return (
    <RDialog.Root open={req !== null} modal={modal} onOpenChange={(open) => !open && req?.answer(false)}>
      <RDialog.Portal>
        <RDialog.Overlay className={dialogClasses.overlay} />
        <RDialog.Content
          role="alertdialog"
          className={dialogClasses.panel}
          {...keepOpen}
          onPointerDownOutside={stay}
          onInteractOutside={stay}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            cancel.current?.focus();
          }}
        >
          <RDialog.Title className="dialog-title text-base">{req?.title}</RDialog.Title>
          <RDialog.Description className="mt-1 text-muted-foreground">{req?.description ?? ''}</RDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <RDialog.Close asChild>
              <Button ref={cancel} variant="outline">
                Cancel
              </Button>
            </RDialog.Close>
            <Button
              variant="destructive"
              disabled={pressed}
              onClick={() => {
                setPressed(true);
                req?.answer(true);
              }}
            >
              {req?.confirmLabel ?? 'Delete'}
            </Button>
          </div>
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}
