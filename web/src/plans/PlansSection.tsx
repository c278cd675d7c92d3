import { useMemo } from 'react';
import { DropdownMenu } from 'radix-ui';
import { ChevronDown, ListChecks } from 'lucide-react';
import type { Followup, Id } from '../api/types';
import { openCompose, startPlan, stopPlan } from '../actions/records';
import { dayLabel } from '../format/dates';
import { Section } from '../records/layout';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { Tip } from '../ui/tip';

// The "Plans" section of the contact and deal sheets: start a plan, see and stop the running ones.

const menuItem = 'flex cursor-default items-center gap-3 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[disabled]:opacity-50';

export function PlansSection({ contactId, dealId, compose = false }: { contactId: Id | null; dealId: Id | null; compose?: boolean }) {
  const plans = useApp((s) => s.plans);
  const planRuns = useApp((s) => s.planRuns);
  const followups = useApp((s) => s.followups);
  // A deal sheet shows the deal's runs; a contact sheet the contact's runs without a deal.
  const runs = useMemo(
    () => planRuns.filter((r) => r.status === 'running' && (dealId !== null ? r.dealId === dealId : r.contactId === contactId && (r.dealId ?? null) === null)),
    [planRuns, contactId, dealId],
  );
  const next = useMemo(() => {
    const ids = new Set(runs.map((r) => r.id));
    const out = new Map<Id, Followup>();
    if (ids.size === 0) return out;
    for (const f of followups.values()) {
      if (f.doneAt || f.planRunId === null || !ids.has(f.planRunId)) continue;
      const cur = out.get(f.planRunId);
      if (!cur || f.dueAt < cur.dueAt) out.set(f.planRunId, f);
    }
    return out;
  }, [runs, followups]);

  const menu = (
    <div className="flex items-center gap-1">
      {compose && (
        <Button size="sm" variant="ghost" onClick={() => openCompose(contactId, dealId)}>
          Compose
        </Button>
      )}
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <Button size="sm" variant="ghost">
            Start plan
            <ChevronDown size={12} />
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="end"
            sideOffset={4}
            className="z-50 max-h-80 min-w-56 overflow-y-auto rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg"
          >
            <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Start a plan</DropdownMenu.Label>
            {plans.length === 0 ? (
              <DropdownMenu.Item disabled className={menuItem}>
                No plans yet (Settings ▸ Activity plans)
              </DropdownMenu.Item>
            ) : (
              plans.map((p) => (
                <DropdownMenu.Item key={p.id} className={menuItem} onSelect={() => void startPlan(p.id, contactId, dealId)}>
                  <span className="flex-1">{p.name}</span>
                  <span className="text-xs text-muted-foreground">{`${p.steps.length} steps`}</span>
                </DropdownMenu.Item>
              ))
            )}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </div>
  );

  return (
    <Section title="Plans" action={menu}>
      {runs.length === 0 ? (
        <p className="text-muted-foreground">No plan running</p>
      ) : (
        <ul aria-label="Running plans" className="space-y-1">
          {runs.map((r) => {
            const f = next.get(r.id);
            const name = plans.find((p) => p.id === r.planId)?.name ?? 'Plan';
            return (
              <li key={r.id} className="flex items-center gap-2">
                <ListChecks size={14} aria-hidden className="text-muted-foreground" />
                <span className="min-w-0 flex-1 truncate">
                  {name}
                  {f && <span className="text-muted-foreground">{` · Next: ${f.note ?? ''}, ${dayLabel(f.dueAt)}`}</span>}
                </span>
                <Tip text="Stop this plan and remove its remaining steps">
                  <Button size="sm" variant="ghost" onClick={() => void stopPlan(r.id)}>
                    Stop
                  </Button>
                </Tip>
              </li>
            );
          })}
        </ul>
      )}
    </Section>
  );
}
