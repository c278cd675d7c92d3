// The blocks live in the shell so that features' settings sections use them without importing
// settings; the two below only the settings' own sections use.
import type { ReactNode } from 'react';

export * from '../shell/blocks';

/** The heading of one block of a section drawn without a card (the assistant's Cost, Privacy…). */
export function SubTitle({ children }: { children: string }) {
  return <h4 className="mb-2 mt-6 font-medium">{children}</h4>;
}

/** A native tooltip on a wrapper, so it shows on disabled buttons too. */
export function Hint({ text, children }: { text: string; children: ReactNode }) {
  return (
    <span title={text} className="inline-flex">
      {children}
    </span>
  );
}
