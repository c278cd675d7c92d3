import { useEffect, useMemo, useState } from 'react';
import type { Deal, Id } from '../api/types';
import { moveDealToPipeline } from '../actions/records';
import { useApp } from '../store/appStore';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';

// Each list scrolls on its own, so many pipelines or stages never push the dialog past the window.
const column = 'max-h-[min(60vh,420px)] space-y-0.5 overflow-y-auto';

/** Picks a stage of another active pipeline for a deal. */
export function MoveToPipelineDialog({ deal, open, onOpenChange }: { deal: Deal; open: boolean; onOpenChange: (o: boolean) => void }) {
  const pipelines = useApp((s) => s.pipelines);
  const stages = useApp((s) => s.stages);
  const current = stages.find((s) => s.id === deal.stageId)?.pipelineId;
  const others = useMemo(() => pipelines.filter((p) => !p.archivedAt && p.id !== current), [pipelines, current]);
  const [chosen, setChosen] = useState<Id | null>(null);
  useEffect(() => {
    if (open) setChosen(others[0]?.id ?? null);
    // The first one is chosen when the dialog opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);
  const list = useMemo(() => stages.filter((s) => s.pipelineId === chosen).sort((a, b) => a.position - b.position), [stages, chosen]);
  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Move to another pipeline" description="History and activities stay with the deal." width={520}>
      {others.length === 0 ? (
        <p className="text-muted-foreground">There's only one pipeline. Add another in Settings ▸ Pipelines.</p>
      ) : (
        <div className="grid grid-cols-2 gap-3">
          <div role="listbox" aria-label="Pipelines" className={column}>
            {others.map((p) => (
              <div
                key={p.id}
                role="option"
                tabIndex={0}
                aria-selected={p.id === chosen}
                onClick={() => setChosen(p.id)}
                onKeyDown={(e) => (e.key === 'Enter' || e.key === ' ') && setChosen(p.id)}
                className={cn('cursor-default rounded-md px-2 py-1.5 outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring', p.id === chosen && 'bg-accent')}
              >
                {p.name}
              </div>
            ))}
          </div>
          <div className={column} aria-label="Stages" role="group">
            {list.map((s) => (
              <button
                key={s.id}
                type="button"
                className="block w-full rounded-md px-2 py-1.5 text-left outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
                onClick={() => {
                  onOpenChange(false);
                  void moveDealToPipeline(deal.id, s.id);
                }}
              >
                {s.kind === 'open' ? s.name : `${s.name} (${s.kind})`}
              </button>
            ))}
          </div>
        </div>
      )}
    </Dialog>
  );
}
