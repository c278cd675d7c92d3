import { DropdownMenu } from 'radix-ui';
import { ChevronDown } from 'lucide-react';
import { useMemo } from 'react';
import { useApp } from '../store/appStore';
import { insertFields, insertableCustomFields, renderNotice } from './placeholders';

const item = 'flex cursor-default items-center rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

/** "Insert field": the known placeholders, then the custom fields of contacts and deals. */
export function InsertFieldMenu({ onInsert }: { onInsert: (placeholder: string) => void }) {
  const defs = useApp((s) => s.fieldDefs);
  const custom = useMemo(() => insertableCustomFields(defs), [defs]);
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger className="inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-xs text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring">
        Insert field
        <ChevronDown size={12} />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        {/* Keeps the caret where it was: the box takes focus back once the text is in. */}
        <DropdownMenu.Content
          align="end"
          sideOffset={4}
          onCloseAutoFocus={(e) => e.preventDefault()}
          className="z-50 max-h-80 min-w-48 overflow-y-auto rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg"
        >
          {insertFields.map(([label, ph]) => (
            <DropdownMenu.Item key={ph} className={item} onSelect={() => onInsert(ph)}>
              {label}
            </DropdownMenu.Item>
          ))}
          {custom.length > 0 && (
            <>
              <DropdownMenu.Separator className="my-1 h-px bg-border" />
              <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Custom fields</DropdownMenu.Label>
              {custom.map(([label, ph]) => (
                <DropdownMenu.Item key={ph} className={item} onSelect={() => onInsert(ph)}>
                  {label}
                </DropdownMenu.Item>
              ))}
            </>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

/** The warnings about unknown placeholders and missing values under a rendered text. */
export function RenderNotice({ unknown, empty }: { unknown?: string[] | null; empty?: string[] | null }) {
  const text = renderNotice(unknown, empty);
  if (!text) return null;
  return (
    <p role="status" className="text-xs text-amber-700 dark:text-amber-300">
      {text}
    </p>
  );
}
