import { memo, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { DropdownMenu, Popover } from 'radix-ui';
import { toast } from 'sonner';
import { Archive, ArrowDown, ArrowUp, Check, ListChecks, Star, Trash2, Workflow } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id, Pipeline, Plan, Stage } from '../api/types';
import {
  archivePipeline,
  createStage,
  deleteStage,
  reorderPipelines,
  reorderStages,
  restorePipeline,
  savePipeline,
  savePlan,
  setStageRequired,
  updateStage,
} from '../actions/records';
import { InlineField } from '../records/InlineField';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { confirmAction } from '../ui/confirm';
import { fieldClass, Section } from './blocks';
import {
  dealsPerStage,
  dealsText,
  defaultTemplate,
  healthRefusal,
  pipelineTemplates,
  readHealth,
  readProbability,
  requiredChoices,
  selectedPipeline,
  stageHealth,
  swapped,
  templateLabel,
  toggled,
} from './pipelines';

// Pipelines and, for the selected one, its stages.

/** A native tooltip on a wrapper, so it shows on disabled buttons too. */
const Hint = ({ text, children }: { text: string; children: ReactNode }) => (
  <span title={text} className="inline-flex">
    {children}
  </span>
);

const menuItem = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent';
const menuPanel = 'z-50 min-w-52 rounded-lg border border-border bg-popover p-1 shadow-lg';

export function PipelinesSection() {
  const pipelines = useApp((s) => s.pipelines);
  const active = useMemo(() => pipelines.filter((p) => !p.archivedAt), [pipelines]);
  const archived = useMemo(() => pipelines.filter((p) => p.archivedAt), [pipelines]);
  const [chosen, setChosen] = useState<Id | null>(null);
  const [template, setTemplate] = useState(defaultTemplate);
  const [name, setName] = useState('');
  const selected = selectedPipeline(active, chosen);

  const move = (i: number, by: number) => void reorderPipelines(swapped(active, i, by).map((p) => p.id));
  const create = async () => {
    const p = await savePipeline({ name: name.trim() || templateLabel(template), template });
    if (!p) return;
    setChosen(p.id);
    setName('');
  };

  return (
    <Section title="Pipelines" anchor="pipelines" card={false}>
      <div className="rounded-lg border border-border bg-card">
        <ul aria-label="Pipelines" className="divide-y divide-border">
          {active.map((p, i) => (
            <PipelineRow
              key={p.id}
              pipeline={p}
              selected={p.id === selected?.id}
              first={i === 0}
              last={i === active.length - 1}
              lone={active.length < 2}
              onMove={(by) => move(i, by)}
              onSelect={() => setChosen(p.id)}
            />
          ))}
        </ul>
        <form
          className="flex flex-wrap items-center gap-2 border-t border-border px-4 py-3"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <select aria-label="Pipeline template" className={fieldClass} value={template} onChange={(e) => setTemplate(e.target.value)}>
            {pipelineTemplates.map(([id, label]) => (
              <option key={id} value={id}>
                Start from {label}
              </option>
            ))}
          </select>
          <input
            aria-label="New pipeline name"
            className={cn(fieldClass, 'min-w-40 flex-1')}
            placeholder="Name (optional)"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <Button type="submit" size="sm" variant="outline">
            New pipeline
          </Button>
        </form>
      </div>
      {selected && (
        <>
          <h4 className="mb-2 mt-5 text-sm font-medium">{selected.name} stages</h4>
          <StageEditor pipelineId={selected.id} />
        </>
      )}
      {archived.length > 0 && (
        <>
          <h4 className="mb-2 mt-5 text-sm font-medium">Archived</h4>
          <ul aria-label="Archived pipelines" className="divide-y divide-border rounded-lg border border-border bg-card">
            {archived.map((p) => (
              <li key={p.id} className="flex items-center gap-2 px-4 py-2">
                <span className="flex-1 text-muted-foreground">{p.name}</span>
                <Button size="sm" variant="ghost" aria-label={`Restore ${p.name}`} onClick={() => void restorePipeline(p.id)}>
                  Restore
                </Button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}

const PipelineRow = memo(function PipelineRow({
  pipeline: p,
  selected,
  first,
  last,
  lone,
  onMove,
  onSelect,
}: {
  pipeline: Pipeline;
  selected: boolean;
  first: boolean;
  last: boolean;
  lone: boolean;
  onMove: (by: number) => void;
  onSelect: () => void;
}) {
  return (
    <li className={cn('flex items-center gap-1 px-3 py-1.5', selected && 'bg-accent/60')} aria-current={selected ? 'true' : undefined}>
      <Button size="icon" variant="ghost" aria-label={`Move ${p.name} up`} disabled={first} onClick={() => onMove(-1)}>
        <ArrowUp size={14} />
      </Button>
      <Button size="icon" variant="ghost" aria-label={`Move ${p.name} down`} disabled={last} onClick={() => onMove(1)}>
        <ArrowDown size={14} />
      </Button>
      <InlineField label="Pipeline name" required value={p.name} className="flex-1" onCommit={(name) => void savePipeline({ id: p.id, name })} />
      <Button size="sm" variant="ghost" aria-pressed={selected} onClick={onSelect} className={cn(selected && 'bg-secondary')}>
        Stages
      </Button>
      {p.isDefault ? (
        <Hint text="Default pipeline">
          <Button size="icon" variant="ghost" aria-label={`${p.name} is the default`} disabled>
            <Star size={14} className="fill-current text-warning" />
          </Button>
        </Hint>
      ) : (
        <Hint text="Make default">
          <Button size="icon" variant="ghost" aria-label={`Make ${p.name} the default`} onClick={() => void savePipeline({ id: p.id, name: p.name, makeDefault: true })}>
            <Star size={14} />
          </Button>
        </Hint>
      )}
      <Hint text="Archive (move or close its open deals first)">
        <Button size="icon" variant="ghost" aria-label={`Archive ${p.name}`} disabled={lone} onClick={() => void archivePipeline(p.id)}>
          <Archive size={14} />
        </Button>
      </Hint>
    </li>
  );
});

function StageEditor({ pipelineId }: { pipelineId: Id }) {
  const allStages = useApp((s) => s.stages);
  const deals = useApp((s) => s.deals);
  const fieldDefs = useApp((s) => s.fieldDefs);
  const plans = useApp((s) => s.plans);
  const stages = useMemo(() => allStages.filter((s) => s.pipelineId === pipelineId).sort((a, b) => a.position - b.position), [allStages, pipelineId]);
  const counts = useMemo(() => dealsPerStage(deals), [deals]);
  const choices = useMemo(() => requiredChoices(fieldDefs), [fieldDefs]);
  const [draft, setDraft] = useState('');
  const add = async () => {
    const name = draft.trim();
    if (!name) return;
    setDraft('');
    await createStage(pipelineId, name, 'open');
  };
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
              onMove={(by) => void reorderStages(swapped(stages, i, by).map((x) => x.id))}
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
  // Remounting the probability field shows the stored value again after unreadable text.
  const [probabilityRev, setProbabilityRev] = useState(0);
  const remove = async () => {
    const ok = await confirmAction({ title: `Delete the ${s.name} stage?`, description: "It has no deals. This can't be undone.", confirmLabel: 'Delete' });
    if (ok) await deleteStage(s.id);
  };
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
            key={probabilityRev}
            label={`${s.name} win probability`}
            required
            value={String(s.probability)}
            className="w-12 text-right tabular-nums"
            onCommit={(text) => {
              const n = readProbability(text);
              if (n !== null) void updateStage(s.id, '', '', n);
              else setProbabilityRev((r) => r + 1);
            }}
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
          <Button size="icon" variant="ghost" aria-label={`Delete ${s.name}`} disabled={deals > 0} onClick={() => void remove()}>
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
  const stored = stageHealth(s);
  const [amber, setAmber] = useState(String(stored.amber));
  const [red, setRed] = useState(String(stored.red));
  // The last values sent or stored: a refusal while a save is still on its way puts the fields
  // back to what that save holds, not to the values from before it.
  const accepted = useRef(stored);
  useEffect(() => {
    accepted.current = { amber: stored.amber, red: stored.red };
  }, [stored.amber, stored.red]);
  const reset = () => {
    setAmber(String(accepted.current.amber));
    setRed(String(accepted.current.red));
  };
  const commit = async () => {
    const r = readHealth(amber, red, accepted.current);
    if (r.kind === 'same') return;
    if (r.kind === 'refused') {
      toast.error(healthRefusal);
      reset();
      return;
    }
    accepted.current = { amber: r.amber, red: r.red };
    try {
      const saved = await api.stageHealthSet(s.id, r.amber, r.red);
      appStore.setState({ stages: appStore.getState().stages.map((x) => (x.id === s.id ? { ...x, ...saved } : x)) });
    } catch (e) {
      const now = appStore.getState().stages.find((x) => x.id === s.id);
      accepted.current = stageHealth(now ?? s);
      showError(e);
    }
  };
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
