import type { ReactNode } from 'react';
import { Switch } from 'radix-ui';
import { setSetting } from '../actions/records';
import { useApp } from '../store/appStore';
import { cn } from '../ui/cn';
import { hintText, slug } from './anchors';

// The Settings page's building blocks, shared by every feature's section.

/** A small title above its sections; the navigator reads its groups from these. */
export function Group({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div data-settings-group={title} className="mb-10">
      <h2 className="mb-3 text-[11px] font-semibold uppercase tracking-wide text-muted-foreground">{title}</h2>
      <div className="flex flex-col gap-8">{children}</div>
    </div>
  );
}

/** A titled block with its anchor; `card` puts its rows on one card. */
export function Section({ title, anchor, card = true, children }: { title: string; anchor?: string; card?: boolean; children: ReactNode }) {
  const id = anchor ?? slug(title);
  return (
    <section id={id} data-settings-section={title} aria-labelledby={`${id}-title`} className="scroll-mt-6">
      <h3 id={`${id}-title`} className="mb-2 text-[15px] font-medium">
        {title}
      </h3>
      {card ? <div className="divide-y divide-border rounded-lg border border-border bg-card">{children}</div> : children}
    </section>
  );
}

/** A label with an optional hint on the left and a control on the right. */
export function Row({ label, hint, children, className }: { label: ReactNode; hint?: string; children?: ReactNode; className?: string }) {
  return (
    <div className={cn('flex items-center gap-4 px-4 py-3', className)}>
      <div className="min-w-0 flex-1">
        <div>{label}</div>
        {hint && <div className="text-xs text-muted-foreground">{hintText(hint)}</div>}
      </div>
      {children !== undefined && <div className="flex shrink-0 items-center gap-2">{children}</div>}
    </div>
  );
}

export function Toggle({ label, checked, onChange, disabled }: { label: string; checked: boolean; onChange: (on: boolean) => void; disabled?: boolean }) {
  return (
    <Switch.Root
      aria-label={label}
      checked={checked}
      disabled={disabled}
      onCheckedChange={onChange}
      className="relative h-5 w-9 shrink-0 rounded-full bg-secondary outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring data-[state=checked]:bg-brand disabled:opacity-50"
    >
      <Switch.Thumb className="block h-4 w-4 translate-x-0.5 rounded-full bg-white shadow transition-transform data-[state=checked]:translate-x-[18px]" />
    </Switch.Root>
  );
}

/**
 * A row whose switch is on exactly when the setting is "true" (or, with `onUnlessFalse`, unless
 * it is "false"); toggling saves "true" or "false".
 */
export function SwitchRow({ label, hint, setting, onUnlessFalse = false }: { label: string; hint?: string; setting: string; onUnlessFalse?: boolean }) {
  const value = useApp((s) => s.settings[setting]);
  const on = onUnlessFalse ? value !== 'false' : value === 'true';
  return (
    <Row label={label} hint={hint}>
      <Toggle label={label} checked={on} onChange={(v) => void setSetting(setting, v ? 'true' : 'false')} />
    </Row>
  );
}

export const fieldClass = 'h-8 rounded-md border border-border bg-background px-2 outline-none focus-visible:ring-2 focus-visible:ring-ring';
