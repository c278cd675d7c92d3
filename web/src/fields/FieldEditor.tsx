import { useEffect, useRef, useState } from 'react';
import { DropdownMenu } from 'radix-ui';
import { Check, ChevronDown } from 'lucide-react';
import { formatMoney, parseMoney } from '../format/money';
import { NaturalDateInput } from '../ui/NaturalDateInput';
import { fromSeconds } from '../format/dates';
import { cn } from '../ui/cn';
import { customDateLabel, customDateValue } from './dates';
import { readNumber, type FieldDef } from './defs';

// One custom field's editor, fitting its type. `onCommit` receives the new value; the owner
// decides whether it differs from the shown one.

export interface FieldEditorProps {
  def: FieldDef;
  value: unknown;
  currency?: string;
  onCommit: (value: unknown) => void;
}

const fieldClass =
  'w-full min-w-0 rounded-md border border-transparent bg-transparent px-1.5 py-0.5 outline-none hover:border-border focus:border-input focus:ring-2 focus:ring-ring';
const selectClass = 'h-8 rounded-md border border-input bg-background px-1.5 outline-none focus:ring-2 focus:ring-ring';

const textPlaceholders: Record<string, string> = {
  url: 'Add a link',
  email: 'Add an email',
  phone: 'Add a phone',
  text: 'Add text',
};

/**
 * A text field whose reading happens on blur or Return: `read` gives the value to commit, or
 * undefined to keep the shown one. The text goes back to the shown value's text either way, so
 * an unreadable entry never lingers.
 */
function TextCommit({
  label,
  shown,
  placeholder,
  read,
  onCommit,
}: {
  label: string;
  shown: string;
  placeholder: string;
  read: (t: string) => unknown;
  onCommit: (v: unknown) => void;
}) {
  const [text, setText] = useState(shown);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setText(shown), [shown]);
  const commit = () => {
    if (text.trim() === shown.trim()) return;
    const v = read(text);
    setText(shown);
    if (v !== undefined) onCommit(v);
  };
  return (
    <input
      ref={input}
      aria-label={label}
      value={text}
      placeholder={placeholder}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          input.current?.blur();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          setText(shown);
        }
      }}
      className={fieldClass}
    />
  );
}

function LongText({ label, value, onCommit }: { label: string; value: string; onCommit: (v: unknown) => void }) {
  const [text, setText] = useState(value);
  useEffect(() => setText(value), [value]);
  return (
    <textarea
      aria-label={label}
      rows={2}
      placeholder="Add text"
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        if (text !== value) onCommit(text.trim() || null);
      }}
      className="w-full resize-y rounded-md border border-input bg-background px-2 py-1 outline-none focus:ring-2 focus:ring-ring"
    />
  );
}

function DateEditor({ label, value, onCommit }: { label: string; value: unknown; onCommit: (v: unknown) => void }) {
  // Remounted after each commit so the field empties and the placeholder shows the new day.
  const [round, setRound] = useState(0);
  return (
    <NaturalDateInput
      key={round}
      aria-label={label}
      placeholder={typeof value === 'number' ? customDateLabel(value) : 'e.g. next friday'}
      onCommit={(s) => {
        setRound((r) => r + 1);
        onCommit(customDateValue(fromSeconds(s)));
      }}
    />
  );
}

function MultiSelect({ label, options, value, onCommit }: { label: string; options: string[]; value: unknown; onCommit: (v: unknown) => void }) {
  const chosen = Array.isArray(value) ? (value as string[]) : [];
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <button type="button" aria-label={label} className={cn(selectClass, 'inline-flex max-w-full items-center gap-1 truncate px-2 text-left')}>
          <span className={cn('truncate', chosen.length === 0 && 'text-muted-foreground')}>{chosen.length ? chosen.join(', ') : 'Choose'}</span>
          <ChevronDown size={13} className="shrink-0 text-muted-foreground" />
        </button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 shadow-lg">
          {options.map((o) => {
            const on = chosen.includes(o);
            return (
              <DropdownMenu.CheckboxItem
                key={o}
                checked={on}
                onSelect={(e) => e.preventDefault()}
                onCheckedChange={() => onCommit(on ? chosen.filter((x) => x !== o) : [...chosen, o])}
                className="flex items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent"
              >
                <Check size={13} className={on ? 'opacity-100' : 'opacity-0'} aria-hidden />
                {o}
              </DropdownMenu.CheckboxItem>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

export function FieldEditor({ def, value, currency = 'USD', onCommit }: FieldEditorProps) {
  const label = def.label;
  const text = typeof value === 'string' ? value : value == null ? '' : String(value);
  switch (def.type) {
    case 'long_text':
      return <LongText label={label} value={text} onCommit={onCommit} />;
    case 'number':
      return <TextCommit label={label} shown={typeof value === 'number' ? String(value) : text} placeholder="Add a number" read={(t) => readNumber(t)} onCommit={onCommit} />;
    case 'currency':
      return (
        <TextCommit
          label={label}
          shown={typeof value === 'number' ? formatMoney(value, currency) : text}
          placeholder="Add an amount"
          read={(t) => (t.trim() === '' ? null : (parseMoney(t) ?? undefined))}
          onCommit={onCommit}
        />
      );
    case 'date':
      return <DateEditor label={label} value={value} onCommit={onCommit} />;
    case 'checkbox':
      return <input type="checkbox" aria-label={label} checked={value === true} onChange={(e) => onCommit(e.target.checked)} className="accent-brand" />;
    case 'single_select':
      return (
        <div className="flex items-center gap-2">
          <select aria-label={label} value={text} onChange={(e) => e.target.value && onCommit(e.target.value)} className={selectClass}>
            <option value="" disabled>
              Choose
            </option>
            {(def.options ?? []).map((o) => (
              <option key={o} value={o}>
                {o}
              </option>
            ))}
          </select>
          {text !== '' && (
            <button type="button" className="text-xs text-muted-foreground hover:text-foreground" onClick={() => onCommit(null)}>
              Clear
            </button>
          )}
        </div>
      );
    case 'multi_select':
      return <MultiSelect label={label} options={def.options ?? []} value={value} onCommit={onCommit} />;
    default:
      return <TextCommit label={label} shown={text} placeholder={textPlaceholders[def.type] ?? 'Add text'} read={(t) => t.trim() || null} onCommit={onCommit} />;
  }
}
