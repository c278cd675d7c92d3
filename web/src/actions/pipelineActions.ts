import { api } from '../api/client';
import type { Id, Stage } from '../api/types';
import { appStore } from '../store/appStore';
import { reloadStages } from '../store/reloads';
import { offerUndo, optimistic } from './undo';
import { setList } from './optimisticStore';
import { type Rec, st, plain } from './common';

// Pipelines and stages.

export async function createStage(pipelineId: Id, name: string, kind: string) {
  const s = await plain(() => api.stageCreate(pipelineId, name, kind));
  if (s) await reloadStages();
  return s;
}

export async function updateStage(id: Id, name: string, kind: string, probability: number) {
  const p = Math.min(100, Math.max(0, Math.round(probability)));
  const patch: Partial<Stage> = { probability: p };
  if (name) patch.name = name;
  if (kind) patch.kind = kind as Stage['kind'];
  const before = st().stages;
  const changed = before.map((s) => (s.id === id ? { ...s, ...patch } : s));
  let revert = () => {};
  return optimistic(
    () => (revert = setList('stages', changed)),
    () => api.stageUpdate(id, name, kind, p),
    () => revert(),
  );
}

export async function setStageRequired(stageId: Id, keys: string[]) {
  let revert = () => {};
  return optimistic(
    () =>
      (revert = setList(
        'stages',
        st().stages.map((s) => (s.id === stageId ? { ...s, required: keys } : s)),
      )),
    async () => {
      await api.stageRequiredSet(stageId, keys);
      return true;
    },
    () => revert(),
  );
}

export async function reorderStages(ids: Id[]) {
  const pos = new Map(ids.map((id, i) => [id, i]));
  const next = st()
    .stages.map((s) => (pos.has(s.id) ? { ...s, position: pos.get(s.id)! } : s))
    .sort((a, b) => a.pipelineId - b.pipelineId || a.position - b.position);
  let revert = () => {};
  return optimistic(
    () => (revert = setList('stages', next)),
    async () => {
      await api.stageReorder(ids);
      return true;
    },
    () => revert(),
  );
}

export async function deleteStage(id: Id) {
  let revert = () => {};
  return optimistic(
    () =>
      (revert = setList(
        'stages',
        st().stages.filter((s) => s.id !== id),
      )),
    async () => {
      await api.stageDelete(id);
      return true;
    },
    () => revert(),
  );
}

async function reloadPipelines() {
  appStore.setState({ pipelines: (await api.pipelineList()) ?? [] });
}

export async function savePipeline(input: Rec) {
  return plain(async () => {
    const p = await api.pipelineSave(input);
    await reloadPipelines();
    if (input.id == null) await reloadStages();
    return p;
  });
}

export async function reorderPipelines(ids: Id[]) {
  const pos = new Map(ids.map((id, i) => [id, i]));
  const cur = st().pipelines;
  const listed = ids.map((id) => cur.find((p) => p.id === id)).filter((p) => p !== undefined);
  const next = [...listed.map((p) => ({ ...p, position: pos.get(p.id)! })), ...cur.filter((p) => !pos.has(p.id))];
  let revert = () => {};
  const r = await optimistic(
    () => (revert = setList('pipelines', next)),
    async () => {
      await api.pipelineReorder(ids);
      return true;
    },
    () => revert(),
  );
  await reloadStages();
  return r;
}

export async function archivePipeline(id: Id) {
  const name = st().pipelines.find((p) => p.id === id)?.name ?? 'pipeline';
  const ok = await plain(async () => {
    await api.pipelineArchive(id);
    await reloadPipelines();
    return true;
  });
  if (!ok) return undefined;
  offerUndo(`archived ${name}`, async () => {
    await api.pipelineRestore(id);
    await reloadPipelines();
  });
  return true;
}

export async function restorePipeline(id: Id) {
  return plain(async () => {
    await api.pipelineRestore(id);
    await reloadPipelines();
    return true;
  });
}
