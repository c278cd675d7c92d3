import type { ReactNode } from 'react';
import { Tooltip } from 'radix-ui';

/** A hover tooltip around one focusable child. */
export function Tip({ text, children, side = 'top', defaultOpen }: { text: ReactNode; children: ReactNode; side?: 'top' | 'right' | 'bottom' | 'left'; defaultOpen?: boolean }) {
  return (
    <Tooltip.Root defaultOpen={defaultOpen}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content side={side} sideOffset={6} className="z-50 max-w-xs rounded-md bg-foreground px-2 py-1 text-xs text-background">
          {text}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
