import { useNavigate } from 'react-router';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Deal } from '../api/types';
import { dayLabel } from '../format/dates';
import { formatMoney } from '../format/money';
import { Avatar } from '../records/Avatar';
import { contactById, useApp } from '../store/appStore';
import { Dialog } from '../ui/dialog';
import { drillDescription, formatFull, type ReportRow } from './reports';
import { useLatest } from '../records/useLatest';

export interface DrillTarget {
  title: string;
  row: ReportRow;
}

/** The deals behind one bar or row; a deal opens on the board's sheet. */
export function DrillDown({ target, onClose }: { target: DrillTarget | null; onClose: () => void }) {
  const stages = useApp((s) => s.stages);
  const navigate = useNavigate();

  const deals = useLatest(target && target.row.dealIds.length > 0 ? async (): Promise<Deal[] | null> => api.dealsByIds(target.row.dealIds) : null, [target], {
    reset: true,
    onError: (e) => {
      showError(e);
      onClose();
    },
  });

  const totals = new Map<string, number>();
  for (const d of deals ?? []) totals.set(d.currency, (totals.get(d.currency) ?? 0) + d.valueCents);
  // Rounded as the report's own rows are, so the two figures agree.
  const total = [...totals].map(([cur, cents]) => formatFull(cents, 'money', cur)).join(' · ');
  const ids = target?.row.dealIds.length ?? 0;

  return (
    <Dialog
      open={!!target}
      onOpenChange={(o) => !o && onClose()}
      width={560}
      title={target?.title ?? ''}
      description={
        target ? (
          <span className="flex justify-between gap-4 pr-6">
            <span>{drillDescription(target.row)}</span>
            {total && <span className="tabular-nums text-foreground">{total}</span>}
          </span>
        ) : undefined
      }
    >
      {ids === 0 ? (
        <p className="py-6 text-center text-sm text-muted-foreground">Nothing to open here</p>
      ) : !deals ? (
        <p className="py-6 text-center text-sm text-muted-foreground">Loading deals</p>
      ) : (
        <ul aria-label="Deals" className="max-h-[60vh] overflow-auto">
          {deals.map((d) => {
            const contact = d.contactId != null ? contactById(d.contactId) : undefined;
            const stage = stages.find((s) => s.id === d.stageId);
            const line = [stage?.name, contact?.name, d.closedAt != null ? `closed ${dayLabel(d.closedAt)}` : null].filter(Boolean).join(' · ');
            return (
              <li key={d.id}>
                <button
                  type="button"
                  className="flex w-full items-center gap-3 rounded-md px-2 py-2 text-left hover:bg-accent focus-visible:bg-accent focus-visible:outline-none"
                  onClick={() => {
                    onClose();
                    navigate(`/pipeline?deal=${d.id}`);
                  }}
                >
                  <Avatar name={contact?.name ?? d.title} size="md" />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-sm">{d.title}</span>
                    <span className="block truncate text-xs text-muted-foreground">{line}</span>
                  </span>
                  <span className="text-sm tabular-nums">{formatMoney(d.valueCents, d.currency)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </Dialog>
  );
}
