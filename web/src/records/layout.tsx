import { useEffect, useState, type ReactNode } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Check, Copy } from 'lucide-react';
import { Tooltip } from 'radix-ui';
import { useApp } from '../store/appStore';
import { ms, transitions } from '../theme/motion';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';

// Layout pieces with fixed texts shared by the record views.

const grouping = new Intl.NumberFormat();

export function Section({ title, count, action, children }: { title: string; count?: number; action?: ReactNode; children?: ReactNode }) {
  return (
    <section aria-label={title} className="space-y-2">
      <div className="flex items-center gap-2">
        <h2 className="text-sm">{title}</h2>
        {count !== undefined && count > 0 && <span className="text-xs tabular-nums text-muted-foreground">{grouping.format(count)}</span>}
        {action && <div className="ml-auto">{action}</div>}
      </div>
      {children}
    </section>
  );
}

export function FieldRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="grid grid-cols-[144px_1fr] items-center gap-2">
      <div className="text-muted-foreground">{label}</div>
      <div className="min-w-0">{children}</div>
    </div>
  );
}

/** Fades in after 80 ms so quick loads do not flash it. */
export function EmptyState({ text, action }: { text: string; action?: ReactNode }) {
  const [show, setShow] = useState(false);
  useEffect(() => {
    const t = setTimeout(() => setShow(true), ms.emptyDelay);
    return () => clearTimeout(t);
  }, []);
  if (!show) return null;
  return (
    <motion.div
      initial={{ opacity: 0 }}
      animate={{ opacity: 1, transition: transitions.base }}
      className="flex flex-col items-center gap-3 py-12 text-center text-muted-foreground"
    >
      <p>{text}</p>
      {action}
    </motion.div>
  );
}

export function SavedMark({ saved }: { saved: boolean }) {
  return (
    <AnimatePresence>
      {saved && (
        <motion.span initial={{ opacity: 0 }} animate={{ opacity: 1 }} exit={{ opacity: 0 }} className="text-xs text-muted-foreground">
          Saved
        </motion.span>
      )}
    </AnimatePresence>
  );
}

export function NameDialog({
  open,
  onOpenChange,
  title,
  description,
  initial = '',
  label = 'Dashboard name',
  placeholder = 'e.g. Weekly review',
  onSubmit,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  title: string;
  description?: string;
  initial?: string;
  label?: string;
  placeholder?: string;
  onSubmit: (name: string) => void;
}) {
  const [text, setText] = useState(initial);
  useEffect(() => {
    if (open) setText(initial);
  }, [open, initial]);
  const name = text.trim();
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title={title} description={description}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (name) onSubmit(name);
        }}
        className="space-y-4"
      >
        <input
          aria-label={label}
          placeholder={placeholder}
          value={text}
          autoFocus
          onChange={(e) => setText(e.target.value)}
          className="h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring"
        />
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={!name}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}

export function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), ms.savedHold);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <Button
      size="icon"
      variant="ghost"
      aria-label={`Copy ${label}`}
      onClick={async () => {
        try {
          await navigator.clipboard.writeText(text);
          setCopied(true);
        } catch {
          // The clipboard may be unavailable; nothing to show.
        }
      }}
    >
      {copied ? <Check size={14} data-icon="check" /> : <Copy size={14} data-icon="copy" />}
    </Button>
  );
}

export function RetainerMark({ kind, id }: { kind: 'contact' | 'company'; id: number }) {
  const has = useApp((s) => (kind === 'contact' ? s.retainerContactIds : s.retainerCompanyIds).has(id));
  if (!has) return null;
  return (
    <Tooltip.Root>
      <Tooltip.Trigger asChild>
        <span className="text-xs font-medium text-success">Retainer</span>
      </Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content className="z-50 rounded-md bg-foreground px-2 py-1 text-xs text-background">Has an active recurring deal</Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
