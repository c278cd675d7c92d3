import { toast } from 'sonner';
import { api } from '../api/client';
import type { Id, LooseRecord, SavedView } from '../api/types';
import { appStore, type AppData } from '../store/appStore';
import { clearRecordValues } from '../store/recordValues';
import { refreshViewCounts, reloadFollowupsAndPlanRuns } from '../store/reloads';
import { offerUndo, optimistic } from './undo';
import { setList } from './optimisticStore';
import { type Rec, st, plain } from './common';

// The settings lists the store keeps whole: fields, views, plans, templates, snippets and products.

type ListKey = 'fieldDefs' | 'views' | 'plans' | 'templates' | 'snippets' | 'products';

function replaceOrAppend(key: ListKey, record: { id: Id }) {
  const list = st()[key] as { id: Id }[];
  const i = list.findIndex((r) => r.id === record.id);
  const next = i === -1 ? [...list, record] : list.map((r, j) => (j === i ? record : r));
  appStore.setState({ [key]: next } as Partial<AppData>);
}

function removeFrom(key: ListKey, id: Id) {
  appStore.setState({ [key]: (st()[key] as { id: Id }[]).filter((r) => r.id !== id) } as Partial<AppData>);
}

function reposition(key: 'fieldDefs' | 'views', ids: Id[]) {
  const pos = new Map(ids.map((id, i) => [id, i]));
  return (st()[key] as { id: Id }[]).map((r) => (pos.has(r.id) ? { ...r, position: pos.get(r.id)! } : r));
}

export async function saveFieldDef(field: Rec): Promise<boolean> {
  const saved = await plain(() => api.fieldDefSave(field));
  if (!saved) return false;
  replaceOrAppend('fieldDefs', saved);
  clearRecordValues(typeof saved.entity === 'string' ? saved.entity : undefined);
  return true;
}

async function reloadFieldDefs() {
  appStore.setState({ fieldDefs: (await api.fieldDefList()) ?? [] });
}

export async function archiveFieldDef(id: Id) {
  const label = (st().fieldDefs.find((f) => f.id === id)?.label as string | undefined) ?? 'field';
  const ok = await plain(async () => {
    await api.fieldDefArchive(id);
    await reloadFieldDefs();
    return true;
  });
  if (!ok) return undefined;
  offerUndo(`archived ${label}`, async () => {
    await api.fieldDefRestore(id);
    await reloadFieldDefs();
  });
  return true;
}

export async function restoreFieldDef(id: Id) {
  return plain(async () => {
    await api.fieldDefRestore(id);
    await reloadFieldDefs();
    return true;
  });
}

export async function reorderFieldDefs(ids: Id[]) {
  let revert = () => {};
  return optimistic(
    () => (revert = setList('fieldDefs', reposition('fieldDefs', ids) as LooseRecord[])),
    async () => {
      await api.fieldDefReorder(ids);
      return true;
    },
    () => revert(),
  );
}

export async function saveView(view: Rec) {
  const v = await plain(() => api.viewSave(view));
  if (!v) return undefined;
  replaceOrAppend('views', v);
  void refreshViewCounts();
  return v;
}

export async function deleteView(id: Id) {
  const old = st().views.find((v) => v.id === id);
  const ok = await plain(async () => {
    await api.viewDelete(id);
    return true;
  });
  if (!ok) return undefined;
  removeFrom('views', id);
  if (old) {
    offerUndo(`deleted the view ${old.name}`, async () => {
      const v: SavedView = await api.viewSave({ ...old, id: null });
      replaceOrAppend('views', v);
      void refreshViewCounts();
    });
  }
  return true;
}

export async function reorderViews(ids: Id[]) {
  let revert = () => {};
  return optimistic(
    () => (revert = setList('views', reposition('views', ids) as SavedView[])),
    async () => {
      await api.viewReorder(ids);
      return true;
    },
    () => revert(),
  );
}

export async function startPlan(planId: Id, contactId: Id | null, dealId: Id | null) {
  const name = st().plans.find((p) => p.id === planId)?.name;
  const run = (await plain(() => api.planStart(planId, contactId, dealId))) as { id: Id } | null | undefined;
  if (run === undefined) return undefined;
  void reloadFollowupsAndPlanRuns();
  toast.success(`Started “${name ?? 'plan'}”`);
  if (run && typeof run.id === 'number') {
    offerUndo(`started ${name ?? 'the plan'}`, async () => {
      await api.planStop(run.id, 'Undone');
      await reloadFollowupsAndPlanRuns();
    });
  }
  return run;
}

export async function stopPlan(runId: Id) {
  const ok = await plain(async () => {
    await api.planStop(runId);
    return true;
  });
  if (ok) void reloadFollowupsAndPlanRuns();
  return ok;
}

async function saveInto(key: ListKey, save: () => Promise<unknown>): Promise<boolean> {
  const r = (await plain(save)) as { id: Id } | undefined;
  if (!r) return false;
  replaceOrAppend(key, r);
  return true;
}

export const savePlan = (plan: Rec) => saveInto('plans', () => api.planSave(plan));
export const saveSnippet = (snippet: Rec) => saveInto('snippets', () => api.snippetSave(snippet));
export const saveProduct = (product: Rec) => saveInto('products', () => api.productSave(product));

export async function deletePlan(id: Id) {
  const ok = await plain(async () => {
    await api.planDelete(id);
    return true;
  });
  if (!ok) return undefined;
  removeFrom('plans', id);
  void reloadFollowupsAndPlanRuns();
  return true;
}

export async function saveTemplate(template: Rec) {
  const t = await plain(() => api.templateSave(template));
  if (t) replaceOrAppend('templates', t);
  return t;
}

export async function deleteTemplate(id: Id) {
  const old = st().templates.find((t) => t.id === id);
  const ok = await plain(async () => {
    await api.templateDelete(id);
    return true;
  });
  if (!ok) return undefined;
  removeFrom('templates', id);
  if (old) {
    offerUndo(`deleted ${(old.name as string | undefined) ?? 'template'}`, async () => {
      const t = await api.templateSave({ ...old, id: null });
      replaceOrAppend('templates', t);
    });
  }
  return true;
}

export async function deleteSnippet(id: Id) {
  const ok = await plain(async () => {
    await api.snippetDelete(id);
    return true;
  });
  if (ok) removeFrom('snippets', id);
  return ok;
}
