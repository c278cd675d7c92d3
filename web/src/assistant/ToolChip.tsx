import { useState } from 'react';
import { Check, Loader2, Search, TriangleAlert } from 'lucide-react';
import { cn } from '../ui/cn';
import { argsLine, lookedAtText, toolLabel } from './answer';

export interface ToolChipProps {
  name: string;
  args: unknown;
  status: string;
  note: string | null;
  result?: string | null;
  isError?: boolean;
}

/** One tool call: a small button that opens its details. */
export function ToolChip({ name, args, status, note, result = null, isError = false }: ToolChipProps) {
  const [open, setOpen] = useState(false);
  const inProgress = status === 'requested' || status === 'running';
  const warn = isError || status === 'error' || status === 'refused';
  const Icon = inProgress ? Loader2 : warn ? TriangleAlert : name.startsWith('search') ? Search : Check;
  const args1 = open ? argsLine(args) : '';
  const errorText = open && isError && result !== null ? result : null;
  const looked = open ? lookedAtText(result) : null;
  return (
    <div className="max-w-full">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
        className="inline-flex max-w-full items-center gap-1 rounded-full border border-border bg-background px-2 py-0.5 text-xs text-muted-foreground hover:bg-accent"
      >
        <Icon size={12} aria-hidden className={cn('shrink-0', inProgress && 'animate-spin', warn && 'text-destructive')} />
        <span className="truncate">
          {toolLabel(name)}
          {!inProgress && note ? ` · ${note}` : ''}
        </span>
      </button>
      {open && (
        <div className="mt-1 space-y-1 rounded-md border border-border bg-muted/40 px-2 py-1.5 text-xs" data-tool-details>
          {args1 !== '' && <div className="break-words">{args1}</div>}
          {errorText !== null && <div className="whitespace-pre-wrap break-words text-destructive">{errorText}</div>}
          {looked !== null && <div className="break-words">{looked}</div>}
          {args1 === '' && errorText === null && looked === null && <div className="text-muted-foreground">No details.</div>}
        </div>
      )}
    </div>
  );
}
