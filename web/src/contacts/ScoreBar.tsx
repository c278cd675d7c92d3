import { useState } from 'react';
import { HoverCard } from 'radix-ui';
import { api } from '../api/client';
import type { Id } from '../api/types';

// The lead score as a bar with its number; hovering loads the breakdown each time it opens.

type Breakdown = { score: number; parts: { label: string; points: number }[] | null };

export function ScoreBar({ contactId, score }: { contactId: Id; score: number }) {
  const [breakdown, setBreakdown] = useState<Breakdown | null>(null);
  const onOpenChange = (open: boolean) => {
    if (!open) return;
    setBreakdown(null);
    api.scoreExplain(contactId).then(
      (b) => setBreakdown(b as Breakdown),
      () => {},
    );
  };
  const pct = Math.max(0, Math.min(100, score));
  return (
    <HoverCard.Root openDelay={150} closeDelay={100} onOpenChange={onOpenChange}>
      <HoverCard.Trigger asChild>
        <div
          role="meter"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={score}
          aria-label={`Score ${score} out of 100`}
          tabIndex={0}
          className="flex w-40 items-center gap-2 outline-none"
        >
          <span className="h-1.5 flex-1 overflow-hidden rounded-full bg-muted">
            <span className="block h-full rounded-full bg-brand" style={{ width: `${pct}%` }} />
          </span>
          <span className="w-7 text-right text-xs tabular-nums">{score}</span>
        </div>
      </HoverCard.Trigger>
      <HoverCard.Portal>
        <HoverCard.Content side="bottom" align="start" sideOffset={6} data-score-card className="z-50 w-64 rounded-lg border border-border bg-popover p-3 text-sm shadow-lg">
          {breakdown === null ? (
            <p className="text-muted-foreground">Score breakdown…</p>
          ) : (
            <ul className="space-y-1">
              {(breakdown.parts ?? []).map((p, i) => (
                <li key={i} className="flex justify-between gap-3">
                  <span className="truncate">{p.label}</span>
                  <span className="tabular-nums">{p.points > 0 ? `+${p.points}` : String(p.points)}</span>
                </li>
              ))}
              <li className="flex justify-between gap-3 border-t border-border pt-1 font-medium">
                <span>Score</span>
                <span className="tabular-nums">{breakdown.score}</span>
              </li>
            </ul>
          )}
        </HoverCard.Content>
      </HoverCard.Portal>
    </HoverCard.Root>
  );
}
