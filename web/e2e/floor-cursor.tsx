import { useEffect, useMemo, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { useVirtualizer } from '@tanstack/react-virtual';

// The floor of the cursor benchmark: a bare TanStack Virtual list of ?n= rows whose one
// highlighted row moves with j.
const n = Number(new URLSearchParams(location.search).get('n') ?? 100);

function Page() {
  const rows = useMemo(() => Array.from({ length: n }, (_, i) => `Row ${i + 1}`), []);
  const [at, setAt] = useState(-1);
  const el = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: rows.length, getScrollElement: () => el.current, estimateSize: () => 36, overscan: 16 });
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'j') return;
      setAt((i) => {
        const next = Math.min(rows.length - 1, i + 1);
        v.scrollToIndex(next, { align: 'auto', behavior: e.repeat ? 'auto' : 'smooth' });
        return next;
      });
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [rows, v]);
  return (
    <div ref={el} style={{ height: '100%', overflowY: 'auto' }}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((item) => (
          <div
            key={item.index}
            aria-selected={item.index === at}
            style={{ position: 'absolute', top: 0, left: 0, right: 0, height: 36, transform: `translateY(${item.start}px)`, background: item.index === at ? '#eee' : undefined }}
          >
            {rows[item.index]}
          </div>
        ))}
      </div>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
(window as unknown as Record<string, unknown>).qvReady = true;
