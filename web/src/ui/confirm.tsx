import { useEffect, useState } from 'react';
import { AlertDialog } from 'radix-ui';
import { Button } from './button';
import { dialogClasses, keepOpenForToasts } from './dialog';

// The window's one confirmation dialog for destructive steps.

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
  return (
    <AlertDialog.Root open={req !== null} onOpenChange={(open) => !open && req?.answer(false)}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className={dialogClasses.overlay} />
        <AlertDialog.Content className={dialogClasses.panel} {...keepOpenForToasts}>
          <AlertDialog.Title className="dialog-title text-base">{req?.title}</AlertDialog.Title>
          <AlertDialog.Description className="mt-1 text-muted-foreground">{req?.description ?? ''}</AlertDialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialog.Cancel asChild>
              <Button variant="outline">Cancel</Button>
            </AlertDialog.Cancel>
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
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
