import type { ReactNode } from 'react';
import { cn } from '../ui/cn';
import { useFrame } from './frameContext';

/** The bar at the top of every screen: drags the window; controls on the right do not. */
export function PageHeader({ title, subtitle, children }: { title: ReactNode; subtitle?: ReactNode; children?: ReactNode }) {
  const { sidebarOpen } = useFrame();
  return (
    <header className={cn('drag-region flex h-14 shrink-0 items-center gap-3 border-b border-border pr-4', sidebarOpen ? 'pl-6' : 'pl-24')}>
      <div className="min-w-0 flex-1">
        <h1 className="truncate text-[17px] leading-tight">{title}</h1>
        {subtitle !== undefined && <div className="text-xs tabular-nums text-muted-foreground">{subtitle}</div>}
      </div>
      {children && <div className="no-drag flex items-center gap-2">{children}</div>}
    </header>
  );
}
