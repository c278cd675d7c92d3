import { motion } from 'motion/react';
import { durations, springs } from '../theme/motion';
import { cn } from './cn';

/** A round check box; a click toggles it without reaching the row beneath. */
export function CircleCheck({ checked, onChange, label, className }: { checked: boolean; onChange: (checked: boolean) => void; label: string; className?: string }) {
  return (
    <motion.button
      type="button"
      role="checkbox"
      aria-checked={checked}
      aria-label={label}
      onClick={(e) => {
        e.stopPropagation();
        onChange(!checked);
      }}
      animate={checked ? { scale: [1, 1.02, 1] } : { scale: 1 }}
      transition={springs.snappy}
      className={cn(
        'inline-flex h-4 w-4 shrink-0 items-center justify-center rounded-full border outline-none focus-visible:ring-2 focus-visible:ring-ring',
        checked ? 'border-success bg-success text-white' : 'border-muted-foreground/50',
        className,
      )}
    >
      <svg viewBox="0 0 16 16" className="h-3 w-3" aria-hidden>
        <motion.path
          d="M4 8.5l2.5 2.5L12 5.5"
          fill="none"
          stroke="currentColor"
          strokeWidth={2}
          strokeLinecap="round"
          strokeLinejoin="round"
          initial={false}
          animate={{ pathLength: checked ? 1 : 0, opacity: checked ? 1 : 0 }}
          transition={{ duration: durations.base }}
        />
      </svg>
    </motion.button>
  );
}
