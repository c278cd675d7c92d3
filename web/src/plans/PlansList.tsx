import { useState } from 'react';
import { CheckSquare, Mail, Phone, Users } from 'lucide-react';
import type { Plan } from '../api/types';
import { deletePlan } from '../actions/records';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { confirmAction } from '../ui/confirm';
import { Tip } from '../ui/tip';
import { Section } from '../shell/blocks';
import { PlanEditor } from './PlanEditor';
import { newPlan, stepMark, stepTiming, type DraftPlan } from './plans';

// The "Activity plans" section of the Settings page.

export function StepIcon({ kind }: { kind: string }) {
  const Icon = kind === 'call' ? Phone : kind === 'email' ? Mail : kind === 'meeting' ? Users : CheckSquare;
  return <Icon size={12} aria-hidden />;
}

export function PlansSettingsSection() {
  const plans = useApp((s) => s.plans);
  const stages = useApp((s) => s.stages);
  const [editing, setEditing] = useState<DraftPlan | null>(null);
  const stageName = (id: number) => stages.find((s) => s.id === id)?.name;

  const remove = async (p: Plan) => {
    const ok = await confirmAction({
      title: `Delete the plan “${p.name}”?`,
      description: "Running plans stop; follow-ups it already made stay. This can't be undone.",
      confirmLabel: 'Delete',
    });
    if (ok) await deletePlan(p.id);
  };

  return (
    <Section title="Activity plans" anchor="plans">
      {plans.length > 0 && (
        <ul aria-label="Plans" className="divide-y divide-border">
          {plans.map((p) => {
            const starts = p.stageIds.map(stageName).filter((n): n is string => !!n);
            return (
              <li key={p.id} className="flex items-center gap-2 px-4 py-2">
                <div className="min-w-0 flex-1">
                  <div className="truncate">{p.name}</div>
                  <div className="flex flex-wrap items-center gap-2 text-xs text-muted-foreground">
                    {p.steps.map((s, i) => (
                      <Tip key={s.id ?? i} text={`${s.title} · ${stepTiming(s, i)}`}>
                        <span tabIndex={0} data-step-timing={stepTiming(s, i)} className="inline-flex items-center gap-1 outline-none">
                          <StepIcon kind={s.kind} />
                          {stepMark(s, i)}
                        </span>
                      </Tip>
                    ))}
                    {starts.length > 0 && <span>· starts in {starts.join(', ')}</span>}
                  </div>
                </div>
                <Button size="sm" variant="ghost" aria-label={`Edit ${p.name}`} onClick={() => setEditing(p)}>
                  Edit
                </Button>
                <Button size="sm" variant="ghost" aria-label={`Delete ${p.name}`} onClick={() => void remove(p)}>
                  Delete
                </Button>
              </li>
            );
          })}
        </ul>
      )}
      <div className="px-4 py-3">
        <Button size="sm" variant="outline" onClick={() => setEditing(newPlan())}>
          New plan
        </Button>
      </div>
      {editing && <PlanEditor key={editing.id ?? 'new'} plan={editing} onClose={() => setEditing(null)} />}
    </Section>
  );
}
