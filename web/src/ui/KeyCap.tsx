import { cn } from './cn';

/** A key symbol or word in a small rounded box. */
export function KeyCap({ children, className }: { children: string; className?: string }) {
  return (
    <kbd
      className={cn(
        'inline-flex h-5 min-w-5 items-center justify-center rounded-[5px] border border-border bg-muted px-1 font-sans text-[11px] leading-none text-muted-foreground',
        className,
      )}
    >
      {children}
    </kbd>
  );
}
