import type { RefObject } from 'react';
import { commandKeyName, shortcutLabel } from '../platform';
import { Button } from '../ui/button';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';

// The toolbar pieces the record lists share: the search field and the "New" button.

/**
 * A list's search field: Escape clears and leaves; Down or Return leaves and hands over to the
 * list (`onFirst(open)`: move the cursor to the first row, and open it for Return); "/" key cap
 * while empty.
 */
export function SearchField({
  label,
  value,
  onChange,
  onFirst,
  inputRef,
}: {
  label: string;
  value: string;
  onChange: (text: string) => void;
  onFirst: (open: boolean) => void;
  inputRef?: RefObject<HTMLInputElement | null>;
}) {
  return (
    <div className="relative">
      <input
        ref={inputRef}
        aria-label={label}
        placeholder={label}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') {
            e.preventDefault();
            onChange('');
            e.currentTarget.blur();
          } else if (e.key === 'ArrowDown' || e.key === 'Enter') {
            e.preventDefault();
            e.currentTarget.blur();
            onFirst(e.key === 'Enter');
          }
        }}
        className="h-8 w-56 rounded-md border border-input bg-background px-2 pr-7 outline-none focus:ring-2 focus:ring-ring"
      />
      {value === '' && <KeyCap className="pointer-events-none absolute right-1.5 top-1.5">/</KeyCap>}
    </div>
  );
}

/** "New" with the Ctrl N key caps and the tooltip "New {noun} (Ctrl+N)". */
export function NewButton({ noun, onClick }: { noun: string; onClick: () => void }) {
  return (
    <Tip text={`New ${noun} (${shortcutLabel('N')})`}>
      <Button variant="primary" size="md" onClick={onClick}>
        New
        <span aria-hidden className="flex gap-0.5">
          <KeyCap className="border-transparent bg-white/20 text-current">{commandKeyName}</KeyCap>
          <KeyCap className="border-transparent bg-white/20 text-current">N</KeyCap>
        </span>
      </Button>
    </Tip>
  );
}
