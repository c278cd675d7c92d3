import { useEffect, useRef, useState, type ReactNode } from 'react';
import { animate, motion, useReducedMotion } from 'motion/react';
import { durations, easings, springs } from '../theme/motion';
import { cn } from './cn';

// Small animated helpers shared by the screens.

const grouping = new Intl.NumberFormat();

/** A number that counts from its old value to the new one; jumps under reduced motion. */
export function CountUp({ value, format = (v) => grouping.format(Math.round(v)), className }: { value: number; format?: (v: number) => string; className?: string }) {
  const reduced = useReducedMotion();
  const [shown, setShown] = useState(value);
  const from = useRef(value);
  useEffect(() => {
    if (reduced || from.current === value) {
      from.current = value;
      setShown(value);
      return;
    }
    const controls = animate(from.current, value, {
      duration: durations.slow,
      ease: [...easings.standard],
      onUpdate: (v) => setShown(v),
      onComplete: () => setShown(value),
    });
    from.current = value;
    return () => controls.stop();
  }, [value, reduced]);
  return <span className={cn('tabular-nums', className)}>{format(shown)}</span>;
}

/** A block that folds to zero height and fades; hidden from assistive technology while folded. */
export function Collapsible({ open, children, className }: { open: boolean; children: ReactNode; className?: string }) {
  return (
    <div className={cn('collapse-grid', className)} data-collapsed={open ? 'false' : 'true'} aria-hidden={!open || undefined}>
      <div style={{ opacity: open ? 1 : 0, transition: 'opacity var(--duration-base) var(--ease-out)' }}>{children}</div>
    </div>
  );
}

/** The background that marks a group's active item and slides between items. */
export function SlidingHighlight({ group, className }: { group: string; className?: string }) {
  return <motion.div layoutId={`highlight-${group}`} className={cn('absolute inset-0 -z-10 rounded-md bg-accent', className)} transition={springs.snappy} />;
}
