import { Link } from 'react-router';
import type { Deal } from '../api/types';
import { formatMoney } from '../format/money';
import { useApp } from '../store/appStore';

/** A bordered list of deals linking to their board sheet. */
export function CompactDealList({ deals }: { deals: Deal[] }) {
  const stages = useApp((s) => s.stages);
  return (
    <ul className="divide-y divide-border overflow-hidden rounded-lg border border-border">
      {deals.map((d) => (
        <li key={d.id}>
          <Link to={`/pipeline?deal=${d.id}`} className="flex h-10 items-center gap-2 px-3 hover:bg-accent">
            <span className="min-w-0 flex-1 truncate">{d.title}</span>
            <span className="text-muted-foreground">{stages.find((s) => s.id === d.stageId)?.name ?? ''}</span>
            <span className="tabular-nums">{formatMoney(d.valueCents, d.currency)}</span>
          </Link>
        </li>
      ))}
    </ul>
  );
}
