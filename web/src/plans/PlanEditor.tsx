import { useMemo, useState } from 'react';
import { DropdownMenu } from 'radix-ui';
import { ArrowDown, ArrowUp, ChevronDown, Plus, X } from 'lucide-react';
import { savePlan } from '../actions/records';
import { useApp } from '../store/appStore';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { Tip } from '../ui/tip';
import { fieldClass, Toggle } from '../shell/blocks';
import { moveStep, newStep, planReady, readDelay, startStages, stepKinds, withKind, type DraftPlan, type DraftStep } from './plans';

const menuItem = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

export function PlanEditor({ plan, onClose }: { plan: DraftPlan; onClose: () => void }) {
  const [draft, setDraft] = useState<DraftPlan>(plan);
  const [busy, setBusy] = useState(false);
  const pipelines = useApp((s) => s.pipelines);
  const stages = useApp((s) => s.stages);
  const templates = useApp((s) => s.templates);
  const choices = useMemo(() => startStages(pipelines, stages), [pipelines, stages]);
  const emailTemplates = templates.filter((t) => t.kind === 'email');
  const ready = planReady(draft);

  const setStep = (i: number, s: DraftStep) => setDraft((d) => ({ ...d, steps: d.steps.map((x, j) => (j === i ? s : x)) }));
  const toggleStage = (id: number, on: boolean) => setDraft((d) => ({ ...d, stageIds: on ? [...d.stageIds.filter((x) => x !== id), id] : d.stageIds.filter((x) => x !== id) }));

  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    const ok = await savePlan({ ...draft, name: draft.name.trim(), steps: draft.steps.map((s) => ({ ...s, title: s.title.trim() })) });
    setBusy(false);
    if (ok) onClose();
  };

  const mode = (value: string, label: string, tip: string) => (
    <Tip text={tip}>
      <button
        type="button"
        aria-pressed={draft.mode === value}
        onClick={() => setDraft((d) => ({ ...d, mode: value }))}
        className={cn(
          'rounded-md px-2 py-1 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring',
          draft.mode === value ? 'bg-background shadow-sm' : 'text-muted-foreground',
        )}
      >
        {label}
      </button>
    </Tip>
  );

  const count = draft.stageIds.length;
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={plan.id !== null ? `Edit ${plan.name.trim() || 'plan'}` : 'New plan'}
      description="A plan creates your follow-ups for you. It stops by itself when they reply, or when the deal is won or lost."
      width={640}
    >
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1 text-sm">
          Name
          <input autoFocus className={fieldClass} placeholder="e.g. New client onboarding" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
        </label>
        <div role="group" aria-label="How steps are created" className="flex w-fit gap-1 rounded-lg bg-secondary p-1">
          {mode('chained', 'One step at a time', 'Each step appears when the one before it is done')}
          {mode('fixed', 'All steps at once', 'Every step is scheduled when the plan starts')}
        </div>
        <ol aria-label="Steps" className="flex max-h-[50vh] flex-col gap-2 overflow-y-auto">
          {draft.steps.map((s, i) => (
            <li key={i} aria-label={`Step ${i + 1}`} className="flex flex-col gap-2 rounded-lg border border-border p-2 text-sm">
              <div className="flex items-center gap-2">
                <span className="w-5 text-center tabular-nums text-muted-foreground">{i + 1}</span>
                <select aria-label="Step kind" className={fieldClass} value={s.kind} onChange={(e) => setStep(i, withKind(s, e.target.value))}>
                  {stepKinds.map((k) => (
                    <option key={k.value} value={k.value}>
                      {k.label}
                    </option>
                  ))}
                </select>
                <input
                  aria-label="Step title"
                  className={cn(fieldClass, 'min-w-0 flex-1')}
                  placeholder="e.g. Send intro email"
                  value={s.title}
                  onChange={(e) => setStep(i, { ...s, title: e.target.value })}
                />
                <Button
                  type="button"
                  size="icon"
                  variant="ghost"
                  aria-label="Move step up"
                  disabled={i === 0}
                  onClick={() => setDraft((d) => ({ ...d, steps: moveStep(d.steps, i, -1) }))}
                >
                  <ArrowUp size={14} />
                </Button>
                <Button
                  type="button"
                  size="icon"
                  variant="ghost"
                  aria-label="Move step down"
                  disabled={i === draft.steps.length - 1}
                  onClick={() => setDraft((d) => ({ ...d, steps: moveStep(d.steps, i, 1) }))}
                >
                  <ArrowDown size={14} />
                </Button>
                <Button
                  type="button"
                  size="icon"
                  variant="ghost"
                  aria-label="Remove step"
                  disabled={draft.steps.length === 1}
                  onClick={() => setDraft((d) => ({ ...d, steps: d.steps.filter((_, j) => j !== i) }))}
                >
                  <X size={14} />
                </Button>
              </div>
              <div className="flex flex-wrap items-center gap-2 pl-7">
                <input
                  aria-label="Days"
                  type="number"
                  min={0}
                  max={365}
                  step={1}
                  className={cn(fieldClass, 'w-16 text-right tabular-nums')}
                  value={s.delayDays}
                  onChange={(e) => setStep(i, { ...s, delayDays: readDelay(e.target.value) })}
                />
                {i === 0 ? (
                  <span>days after the plan starts</span>
                ) : (
                  <select aria-label="Counted from" className={fieldClass} value={s.delayFrom} onChange={(e) => setStep(i, { ...s, delayFrom: e.target.value })}>
                    <option value="previous">days after the previous step is done</option>
                    <option value="start">days after the plan starts</option>
                  </select>
                )}
                <Toggle label="Business days only" checked={s.businessDays} onChange={(v) => setStep(i, { ...s, businessDays: v })} />
                <span className="text-muted-foreground">weekdays only</span>
                {s.kind === 'email' && (
                  <select
                    aria-label="Email template"
                    className={fieldClass}
                    value={s.templateId ?? ''}
                    onChange={(e) => setStep(i, { ...s, templateId: e.target.value === '' ? null : Number(e.target.value) })}
                  >
                    <option value="">No template</option>
                    {emailTemplates.map((t) => (
                      <option key={t.id} value={t.id}>
                        {String(t.name ?? '')}
                      </option>
                    ))}
                  </select>
                )}
              </div>
            </li>
          ))}
        </ol>
        <div className="flex items-center gap-2">
          <Button type="button" size="sm" variant="outline" onClick={() => setDraft((d) => ({ ...d, steps: [...d.steps, newStep()] }))}>
            <Plus size={14} />
            Add step
          </Button>
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <Button type="button" size="sm" variant="outline">
                {`Start when a deal enters…${count > 0 ? ` (${count})` : ''}`}
                <ChevronDown size={12} />
              </Button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content
                align="start"
                sideOffset={4}
                className="z-50 max-h-80 min-w-56 overflow-y-auto rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg"
              >
                <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Start automatically in these stages (once per deal)</DropdownMenu.Label>
                {choices.map((c) => (
                  <DropdownMenu.CheckboxItem
                    key={c.id}
                    className={menuItem}
                    checked={draft.stageIds.includes(c.id)}
                    onSelect={(e) => e.preventDefault()}
                    onCheckedChange={(v) => toggleStage(c.id, v === true)}
                  >
                    <span className="w-3">{draft.stageIds.includes(c.id) ? '✓' : ''}</span>
                    {c.label}
                  </DropdownMenu.CheckboxItem>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
        <div className="mt-2 flex justify-end gap-2">
          <Button type="button" variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <SubmitButton disabled={!ready || busy}>Save plan</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}
