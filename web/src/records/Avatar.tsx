import { avatarColorIndex, initials } from './avatar';
import { cn } from '../ui/cn';

const sizes = { chip: 'h-4 w-4 text-[8px]', xs: 'h-5 w-5 text-[9px]', sm: 'h-6 w-6 text-[10px]', md: 'h-8 w-8 text-xs', lg: 'h-10 w-10 text-sm', xl: 'h-14 w-14 text-lg' };

export function Avatar({ name, kind = 'person', size = 'sm', className }: { name: string; kind?: 'person' | 'company'; size?: keyof typeof sizes; className?: string }) {
  const n = avatarColorIndex(name);
  return (
    <span
      aria-hidden
      data-shape={kind === 'company' ? 'square' : 'circle'}
      className={cn('inline-flex shrink-0 select-none items-center justify-center font-semibold', sizes[size], className)}
      style={{ background: `var(--ink-${n})`, color: `var(--ink-${n}-fg)`, borderRadius: kind === 'company' ? '28%' : '9999px' }}
    >
      {initials(name)}
    </span>
  );
}
