import { memo } from 'react';
import { DropdownMenu, Popover } from 'radix-ui';
import { ArrowDown, ArrowUp, Check, ListChecks, Trash2, Workflow } from 'lucide-react';
import type { Id, Plan, Stage } from '../api/types';
import { savePlan, setStageRequired, updateStage } from '../actions/records';
import { InlineField } from '../records/InlineField';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Hint, fieldClass } from './blocks';
import { dealsText, toggled } from './pipelines';
import { deleteStageAsked, useProbabilityField, useStageEditor, useStageHealth } from './usePipelineSettings';

// The stage editor of the selected pipeline: win probability, required fields and plans menus
// that stay open while ticking, health thresholds, kind, deal counts, and delete only when empty.

const menuItem = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent';
const menuPanel = 'z-50 min-w-52 rounded-lg border border-border bg-popover p-1 shadow-lg';

export function StageEditor({ pipelineId }: { pipelineId: Id }) {
  const { stages, counts, choices, plans, draft, setDraft, add, move } = useStageEditor(pipelineId);
  return (
    <div className="rounded-lg border border-border bg-card">
      <table className="w-full text-sm">
        <thead>
          <tr className="text-left text-xs text-muted-foreground">
            <th className="w-14" />
            <th className="px-1 py-2 font-medium">Stage</th>
            <th className="px-1 font-medium">Win %</th>
            <th className="px-1 font-medium">Required</th>
            <th className="px-1 font-medium">Health</th>
            <th className="px-1 font-medium">Plans</th>
            <th className="px-1 font-medium">Kind</th>
            <th className="px-1 font-medium">Deals</th>
            <th className="w-8" />
          </tr>
        </thead>
        <tbody className="divide-y divide-border border-t border-border">
          {stages.map((s, i) => (
            <StageRow
              key={s.id}
              stage={s}
              deals={counts.get(s.id) ?? 0}
              choices={choices}
              plans={plans}
              first={i === 0}
              last={i === stages.length - 1}
              onMove={(by) => move(i, by)}
            />
          ))}
        </tbody>
      </table>
      <form
        className="flex items-center gap-2 border-t border-border px-4 py-3"
        onSubmit={(e) => {
          e.preventDefault();
          void add();
        }}
      >
        <input aria-label="New stage name" className={cn(fieldClass, 'flex-1')} placeholder="New stage name" value={draft} onChange={(e) => setDraft(e.target.value)} />
        <Button type="submit" size="sm" variant="outline" disabled={!draft.trim()}>
          Add stage
        </Button>
      </form>
      <p className="px-4 pb-3 text-xs text-muted-foreground">New stages go before Won and Lost. Each pipeline keeps at least one open, one won and one lost stage.</p>
    </div>
  );
}

const StageRow = memo(function StageRow({
  stage: s,
  deals,
  choices,
  plans,
  first,
  last,
  onMove,
}: {
  stage: Stage;
  deals: number;
  choices: [string, string][];
  plans: Plan[];
  first: boolean;
  last: boolean;
  onMove: (by: number) => void;
}) {
  const open = s.kind === 'open';
  const probability = useProbabilityField(s);
  return (
    <tr>
      <td className="whitespace-nowrap pl-2">
        <Button size="icon" variant="ghost" aria-label={`Move ${s.name} up`} disabled={first} onClick={() => onMove(-1)}>
          <ArrowUp size={14} />
        </Button>
        <Button size="icon" variant="ghost" aria-label={`Move ${s.name} down`} disabled={last} onClick={() => onMove(1)}>
          <ArrowDown size={14} />
        </Button>
      </td>
      <td className="px-1 py-1">
        <InlineField label="Stage name" required value={s.name} className="w-full" onCommit={(name) => void updateStage(s.id, name, '', s.probability)} />
      </td>
      <td className="whitespace-nowrap px-1">
        <span title="Win probability, used for the weighted forecast" className="inline-flex items-center">
          <InlineField
            key={probability.rev}
            label={`${s.name} win probability`}
            required
            value={String(s.probability)}
            className="w-12 text-right tabular-nums"
            onCommit={probability.commit}
          />
          %
        </span>
      </td>
      <td className="px-1">
        <RequiredMenu stage={s} choices={choices} />
      </td>
      <td className="px-1">{open && <HealthButton stage={s} />}</td>
      <td className="px-1">{open && <PlansMenu stage={s} plans={plans} />}</td>
      <td className="px-1">
        <select aria-label={`${s.name} kind`} className={cn(fieldClass, 'h-7 text-xs')} value={s.kind} onChange={(e) => void updateStage(s.id, '', e.target.value, s.probability)}>
          <option value="open">Open</option>
          <option value="won">Won</option>
          <option value="lost">Lost</option>
        </select>
      </td>
      <td className="whitespace-nowrap px-1 text-xs tabular-nums text-muted-foreground">{dealsText(deals)}</td>
      <td className="pr-2">
        <Hint text={deals > 0 ? "Move this stage's deals first" : `Delete ${s.name}`}>
          <Button size="icon" variant="ghost" aria-label={`Delete ${s.name}`} disabled={deals > 0} onClick={() => void deleteStageAsked(s)}>
            <Trash2 size={14} />
          </Button>
        </Hint>
      </td>
    </tr>
  );
});

function RequiredMenu({ stage: s, choices }: { stage: Stage; choices: [string, string][] }) {
  const required = s.required ?? [];
  return (
    <DropdownMenu.Root>
      <Hint text="Fields a deal needs to enter this stage">
        <DropdownMenu.Trigger asChild>
          <Button size="sm" variant="ghost" aria-label={`Required fields for ${s.name}`}>
            <ListChecks size={14} />
            {required.length > 0 && <span className="tabular-nums">{required.length}</span>}
          </Button>
        </DropdownMenu.Trigger>
      </Hint>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className={menuPanel}>
          <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Required to enter {s.name}</DropdownMenu.Label>
          {choices.map(([key, label]) => {
            const on = required.includes(key);
            return (
              <DropdownMenu.CheckboxItem
                key={key}
                checked={on}
                className={menuItem}
                onSelect={(e) => e.preventDefault()}
                onCheckedChange={(v) => void setStageRequired(s.id, toggled(required, key, v === true))}
              >
                <Check size={13} className={on ? 'opacity-100' : 'opacity-0'} aria-hidden />
                {label}
              </DropdownMenu.CheckboxItem>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function PlansMenu({ stage: s, plans }: { stage: Stage; plans: Plan[] }) {
  const count = plans.filter((p) => p.stageIds.includes(s.id)).length;
  return (
    <DropdownMenu.Root>
      <Hint text="Activity plans that start when a deal enters this stage">
        <DropdownMenu.Trigger asChild>
          <Button size="sm" variant="ghost" aria-label={`Plans that start in ${s.name}`}>
            <Workflow size={14} />
            <span className="tabular-nums">{count}</span>
          </Button>
        </DropdownMenu.Trigger>
      </Hint>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className={menuPanel}>
          <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Start these plans when a deal enters {s.name}</DropdownMenu.Label>
          {plans.length === 0 && (
            <DropdownMenu.Item disabled className={menuItem}>
              No plans yet
            </DropdownMenu.Item>
          )}
          {plans.map((p) => {
            const on = p.stageIds.includes(s.id);
            return (
              <DropdownMenu.CheckboxItem
                key={p.id}
                checked={on}
                className={menuItem}
                onSelect={(e) => e.preventDefault()}
                onCheckedChange={(v) => void savePlan({ ...p, stageIds: toggled(p.stageIds, s.id, v === true) })}
              >
                <Check size={13} className={on ? 'opacity-100' : 'opacity-0'} aria-hidden />
                {p.name}
              </DropdownMenu.CheckboxItem>
            );
          })}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function HealthButton({ stage: s }: { stage: Stage }) {
  const { stored, amber, setAmber, red, setRed, reset, commit } = useStageHealth(s);
  const field = (label: string, value: string, set: (v: string) => void) => (
    <label className="flex items-center gap-2 text-sm">
      <span className="w-20">{label}</span>
      <input
        type="number"
        aria-label={label}
        className={cn(fieldClass, 'w-16 text-right tabular-nums')}
        value={value}
        onChange={(e) => set(e.target.value)}
        onBlur={() => void commit()}
      />
      <span className="text-muted-foreground"> days</span>
    </label>
  );
  return (
    <Popover.Root onOpenChange={(open) => open && reset()}>
      <Hint text="Days in stage before the badge turns amber, then red">
        <Popover.Trigger asChild>
          <Button size="sm" variant="ghost" aria-label={`Health thresholds for ${s.name}`} className="tabular-nums">
            {stored.amber}/{stored.red}d
          </Button>
        </Popover.Trigger>
      </Hint>
      <Popover.Portal>
        <Popover.Content align="start" sideOffset={4} className={cn(menuPanel, 'flex w-64 flex-col gap-2 p-3')}>
          <p className="text-xs text-muted-foreground">Cards in {s.name} show how long they've been there.</p>
          {field('Amber after', amber, setAmber)}
          {field('Red after', red, setRed)}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
