import { Pin } from 'lucide-react';
import { api } from '../api/client';
import type { Id } from '../api/types';
import { dayTimeLabel, relativeTime } from '../format/dates';
import { Button } from '../ui/button';
import { Tip } from '../ui/tip';
import { togglePin } from './Timeline';
import { useLatest } from '../records/useLatest';

// Up to three pinned notes near the top of a sheet; reloaded whenever a pin changes anywhere.

export function PinnedStrip({ contactId = null, dealId = null }: { contactId?: Id | null; dealId?: Id | null }) {
  const found = useLatest(async () => ({ contactId, dealId, list: (await api.activitiesPinned(contactId, dealId)) ?? [] }), [contactId, dealId], {
    watch: (s) => s.pinTick,
  });
  // Another record's notes are not shown while this one's load.
  const items = found && found.contactId === contactId && found.dealId === dealId ? found.list : [];
  if (items.length === 0) return null;
  return (
    <section aria-label="Pinned notes" className="space-y-1.5 rounded-lg border border-brand/30 bg-brand/5 p-2">
      {items.map((a) => (
        <div key={a.id} data-pinned={a.id} className="flex items-start gap-2">
          <Pin size={13} fill="currentColor" className="mt-1 shrink-0 text-brand" aria-hidden />
          <p className="min-w-0 flex-1 whitespace-pre-wrap break-words text-sm">{a.body}</p>
          <Tip text={dayTimeLabel(a.createdAt)}>
            <span className="mt-0.5 text-xs tabular-nums text-muted-foreground">{relativeTime(a.createdAt)}</span>
          </Tip>
          <Button size="sm" variant="ghost" onClick={() => void togglePin({ ...a, pinnedAt: a.pinnedAt ?? 1 })}>
            Unpin
          </Button>
        </div>
      ))}
    </section>
  );
}
