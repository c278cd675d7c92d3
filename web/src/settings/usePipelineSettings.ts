import { useEffect, useMemo, useRef, useState } from 'react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id, Stage } from '../api/types';
import { createStage, deleteStage, reorderPipelines, reorderStages, savePipeline, updateStage } from '../actions/records';
import { appStore, useApp } from '../store/appStore';
import { confirmAction } from '../ui/confirm';
import { dealsPerStage, defaultTemplate, healthRefusal, readHealth, readProbability, requiredChoices, selectedPipeline, stageHealth, swapped, templateLabel } from './pipelines';

// What the Pipelines settings read and change; Pipelines.tsx and Stages.tsx only draw it. The
// pipelines and stages live in the store; the actions keep it up to date.

/** Active and archived pipelines, the one whose stages show, and the new-pipeline form. */
export function usePipelineList() {
  const pipelines = useApp((s) => s.pipelines);
  const active = useMemo(() => pipelines.filter((p) => !p.archivedAt), [pipelines]);
  const archived = useMemo(() => pipelines.filter((p) => p.archivedAt), [pipelines]);
  const [chosen, setChosen] = useState<Id | null>(null);
  const [template, setTemplate] = useState(defaultTemplate);
  const [name, setName] = useState('');

  const move = (i: number, by: number) => void reorderPipelines(swapped(active, i, by).map((p) => p.id));
  const create = async () => {
    const p = await savePipeline({ name: name.trim() || templateLabel(template), template });
    if (!p) return;
    setChosen(p.id);
    setName('');
  };
  return { active, archived, selected: selectedPipeline(active, chosen), choose: setChosen, move, template, setTemplate, name, setName, create };
}

/** A pipeline's stages in order with their deal counts, the choices of their menus, and the new-stage form. */
export function useStageEditor(pipelineId: Id) {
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
  const move = (i: number, by: number) => void reorderStages(swapped(stages, i, by).map((x) => x.id));
  return { stages, counts, choices, plans, draft, setDraft, add, move };
}

/** A stage's win probability field: unreadable text remounts it (a new key) to show the stored value again. */
export function useProbabilityField(s: Stage) {
  const [rev, setRev] = useState(0);
  const commit = (text: string) => {
    const n = readProbability(text);
    if (n !== null) void updateStage(s.id, '', '', n);
    else setRev((r) => r + 1);
  };
  return { rev, commit };
}

/** Asks, then deletes a stage (one without deals). */
export async function deleteStageAsked(s: Stage): Promise<void> {
  const ok = await confirmAction({ title: `Delete the ${s.name} stage?`, description: "It has no deals. This can't be undone.", confirmLabel: 'Delete' });
  if (ok) await deleteStage(s.id);
}

/** A stage's amber and red days as typed, saved as a pair on leaving either field. */
export function useStageHealth(s: Stage) {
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
  return { stored, amber, setAmber, red, setRed, reset, commit };
}
