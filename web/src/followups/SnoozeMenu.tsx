import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { Popover } from 'radix-ui';
import { AlarmClock } from 'lucide-react';
import type { Id } from '../api/types';
import { snoozeFollowup } from '../actions/records';
import { toSeconds, whenPresets } from '../format/dates';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';

// The snooze menu of a follow-up: the three presets and a typed date. Its own focus moves keep
// Up and Down inside it, wrapping; clicks inside never reach the row beneath.

export interface SnoozeMenuProps {
  followupId: Id;
  open: boolean;
  onOpenChange: (open: boolean) => void;
  /** Runs instead of snoozing, for callers that do more with the chosen instant. */
  onPick?: (dueAt: number) => void;
  className?: string;
}

const item = 'flex w-full items-center rounded-md px-2 py-1.5 text-left text-sm outline-none hover:bg-accent focus:bg-accent';

export function SnoozeMenu({ followupId, open, onOpenChange, onPick, className }: SnoozeMenuProps) {
  const notifyTime = useApp((s) => s.settings.notifyTime ?? '09:00');
  const [custom, setCustom] = useState(false);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) setCustom(false);
  }, [open]);
  // The presets are read when the menu opens, so "1 hour" means an hour from then.
  const presets = open ? whenPresets(new Date(), notifyTime) : [];

  const pick = (dueAt: number) => {
    onOpenChange(false);
    if (onPick) onPick(dueAt);
    else void snoozeFollowup(followupId, dueAt);
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (custom || (e.key !== 'ArrowDown' && e.key !== 'ArrowUp')) return;
    const items = [...(list.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    if (items.length === 0) return;
    e.preventDefault();
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = e.key === 'ArrowDown' ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
    items[next].focus();
  };

  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>
        <Button size="icon" variant="ghost" aria-label="Snooze (S)" className={className} onClick={(e) => e.stopPropagation()}>
          <AlarmClock size={14} />
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          align="end"
          sideOffset={4}
          onOpenAutoFocus={(e) => {
            e.preventDefault();
            list.current?.querySelector<HTMLElement>('[role="menuitem"]')?.focus();
          }}
          onClick={(e) => e.stopPropagation()}
          onKeyDown={onKeyDown}
          className="z-50 w-56 rounded-lg border border-border bg-popover p-1 shadow-lg"
        >
          {custom ? (
            <div className="p-1">
              <NaturalDateInput autoFocus aria-label="Snooze until" onCommit={(s) => pick(s)} />
            </div>
          ) : (
            <div ref={list} role="menu" aria-label="Snooze">
              {presets.map((p) => (
                <button key={p.label} type="button" role="menuitem" className={item} onClick={() => pick(toSeconds(p.date))}>
                  {p.label}
                </button>
              ))}
              <button type="button" role="menuitem" className={item} onClick={() => setCustom(true)}>
                Custom…
              </button>
            </div>
          )}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
