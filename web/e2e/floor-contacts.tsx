import { useRef } from 'react';
import { createRoot } from 'react-dom/client';
import { useVirtualizer } from '@tanstack/react-virtual';

// The floor of the contacts benchmark: the snapshot's names in a bare TanStack Virtual list of
// 40 px rows, nothing else.

function List({ names }: { names: string[] }) {
  const el = useRef<HTMLDivElement>(null);
  const v = useVirtualizer({ count: names.length, getScrollElement: () => el.current, estimateSize: () => 40, overscan: 16 });
  return (
    <div ref={el} data-testid="floor-body" style={{ height: '100%', overflowY: 'auto' }}>
      <div style={{ height: v.getTotalSize(), position: 'relative' }}>
        {v.getVirtualItems().map((item) => (
          <div key={item.index} data-row-id={item.index} style={{ position: 'absolute', top: 0, left: 0, right: 0, height: 40, transform: `translateY(${item.start}px)` }}>
            {names[item.index]}
          </div>
        ))}
      </div>
    </div>
  );
}

const backend = new URLSearchParams(location.search).get('backendUrl') ?? '';
const token = new URLSearchParams(location.search).get('token') ?? '';
fetch(`${backend}/invoke/get_bootstrap_data`, { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': token }, body: '{}' })
  .then((r) => r.text())
  .then((t) => {
    const names = ((JSON.parse(t) as { ok: { contacts: { name: string }[] } }).ok.contacts ?? []).map((c) => c.name);
    createRoot(document.getElementById('root')!).render(<List names={names} />);
    (window as unknown as Record<string, unknown>).qvReady = true;
  });
