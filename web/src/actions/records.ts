import { toast } from 'sonner';
import { api } from '../api/client';
import { ApiError, showError, toApiError } from '../api/errors';
import type { ContactSummary, Deal, Followup, Id, LooseRecord, SavedView, Stage } from '../api/types';
import { nowSeconds } from '../format/dates';
import { applyTheme, isDark, type ThemePref } from '../theme/theme';
import { appStore, contactById, contactSummary, storeActions, type AppData } from '../store/appStore';
import { clearRecordValues } from '../store/recordValues';
import { refreshViewCounts, reloadFollowupsAndPlanRuns, reloadStages } from '../store/reloads';
import { offerUndo, optimistic } from './undo';
import { askNotificationsOnce } from './notifications';
export { askNotificationsOnce };
import { patchContact, patchRecord, removeContacts, removeRecords, setList } from './optimisticStore';

// The record actions: every change a screen makes goes through one of these.

type Rec = Record<string, unknown>;
const st = () => appStore.getState();

/** Calls a command with no optimistic change; a failure is shown and gives undefined. */
async function plain<T>(run: () => Promise<T>): Promise<T | undefined> {
  try {
    return await run();
  } catch (e) {
    showError(e);
    return undefined;
  }
}

// Small functions shared by the actions.

export function dealIdsInStage(stageId: Id): Id[] {
  return [...st().deals.values()]
    .filter((d) => d.stageId === stageId)
    .sort((a, b) => a.position - b.position || a.id - b.id)
    .map((d) => d.id);
}

export function positionBetween(before: number | null | undefined, after: number | null | undefined): number {
  const hasB = before !== null && before !== undefined;
  const hasA = after !== null && after !== undefined;
  if (hasB && hasA) return (before + after) / 2;
  if (hasA) return after - 1;
  if (hasB) return before + 1;
  return 1;
}

export function planMayAct(dealId: Id, stageId: Id): boolean {
  const s = st();
  const stage = s.stages.find((x) => x.id === stageId);
  if (stage?.kind === 'open') return s.plans.some((p) => (p.stageIds ?? []).includes(stageId));
  return s.planRuns.some((r) => r.dealId === dealId && r.status === 'running');
}

export async function refreshRetainers(...deals: (Deal | undefined)[]): Promise<void> {
  if (!deals.some((d) => d?.kind === 'recurring')) return;
  try {
    const r = await api.retainers();
    appStore.setState({
      retainerContactIds: new Set(r.contactIds ?? []),
      retainerCompanyIds: new Set(r.companyIds ?? []),
    });
  } catch {
    // The retainer marks stay as they were.
  }
}

export function openStagePrompt(error: ApiError, resume: (details: Rec) => unknown, dealId?: Id): void {
  appStore.setState({
    requiredPrompt: {
      kind: error.code === 'lost_reason_required' ? 'lost' : 'fields',
      stageId: error.stageId,
      fields: error.fields ?? [],
      ...(dealId !== undefined ? { dealId } : {}),
      resume: (details) => {
        appStore.setState({ requiredPrompt: null });
        return resume(details);
      },
    },
  });
}

/** The stage refusal in a failure, if it is one: it reopens the action through the prompt. */
function stageRefusal(e: unknown): ApiError | null {
  const err = toApiError(e);
  return err.code === 'required_fields' || err.code === 'lost_reason_required' ? err : null;
}

export function openCompose(contactId: Id | null, dealId: Id | null, templateId: Id | null = null): void {
  appStore.setState({ compose: { contactId, dealId, templateId } });
}

const maybeReload = (dealId: Id, stageId: Id) => {
  if (planMayAct(dealId, stageId) || st().rulesEnabled) void reloadFollowupsAndPlanRuns();
};

// Settings.

export async function setSetting(key: string, value: string): Promise<void> {
  const had = Object.prototype.hasOwnProperty.call(st().settings, key);
  const before = st().settings[key];
  await optimistic(
    () => appStore.setState({ settings: { ...st().settings, [key]: value } }),
    () => api.settingsSet(key, value),
    () => {
      if (st().settings[key] !== value) return;
      const settings = { ...st().settings };
      if (had) settings[key] = before;
      else delete settings[key];
      appStore.setState({ settings });
    },
  );
  if (key === 'theme') applyTheme((st().settings.theme as ThemePref) ?? 'system');
  if (key === 'menuBar' || key === 'dockBadge') await plain(() => api.applyPrefs());
}

export function toggleTheme(): Promise<void> {
  return setSetting('theme', isDark() ? 'light' : 'dark');
}

// Contacts and tags.

export async function createContact(input: Rec) {
  return plain(async () => {
    const c = await api.contactCreate(input);
    storeActions.upsertContact(contactSummary(c));
    storeActions.markFresh(`contact:${c.id}`);
    return c;
  });
}

const summaryKeys = ['name', 'email', 'companyId', 'tagIds', 'lifecycle', 'source'] as const;

export async function updateContact(id: Id, patch: Rec) {
  const shown: Partial<ContactSummary> = {};
  for (const k of summaryKeys) if (k in patch) (shown as Rec)[k] = patch[k] ?? null;
  if ('tagIds' in shown && shown.tagIds === null) shown.tagIds = [];
  let revert = () => {};
  return optimistic(
    () => (revert = patchContact(id, shown)),
    async () => {
      const c = await api.contactUpdate(id, patch);
      storeActions.upsertContact(contactSummary(c));
      return c;
    },
    () => revert(),
  );
}

export function storeContact(c: ContactSummary): void {
  storeActions.upsertContact(contactSummary(c));
}

export async function deleteContacts(ids: Id[]) {
  if (ids.length === 0) return undefined;
  const name = contactById(ids[0])?.name ?? 'contact';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeContacts(ids)),
    async () => {
      if (ids.length === 1) await api.contactDelete(ids[0]);
      else await api.contactsBulkDelete(ids);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(ids.length === 1 ? `deleted ${name}` : `deleted ${ids.length} contacts`, async () => {
    const restored = await api.contactRestore(ids);
    for (const c of restored ?? []) storeActions.upsertContact(contactSummary(c));
  });
  return true;
}

export async function tagContacts(ids: Id[], tagId: Id, add = true) {
  const reverts: (() => void)[] = [];
  return optimistic(
    () => {
      for (const id of ids) {
        const c = contactById(id);
        if (!c) continue;
        const has = c.tagIds.includes(tagId);
        const tagIds = add ? (has ? c.tagIds : [...c.tagIds, tagId]) : c.tagIds.filter((t) => t !== tagId);
        reverts.push(patchContact(id, { tagIds }));
      }
    },
    async () => {
      await api.contactsBulkTag(ids, tagId, add);
      return true;
    },
    () => reverts.forEach((r) => r()),
  );
}

export async function createTag(name: string) {
  return plain(async () => {
    const t = await api.tagCreate(name);
    storeActions.upsert('tags', t);
    return t;
  });
}

// Companies.

export async function createCompany(input: Rec) {
  return plain(async () => {
    const c = await api.companyCreate(input);
    storeActions.upsert('companies', c);
    storeActions.markFresh(`company:${c.id}`);
    return c;
  });
}

export async function updateCompany(id: Id, patch: Rec) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('companies', id, patch)),
    async () => {
      const c = await api.companyUpdate(id, patch);
      storeActions.upsert('companies', c);
      return c;
    },
    () => revert(),
  );
}

export async function deleteCompany(id: Id) {
  const name = st().companies.get(id)?.name ?? 'company';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeRecords('companies', [id])),
    async () => {
      await api.companyDelete(id);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(`deleted ${name}`, async () => {
    const c = (await api.companyRestore(id)) as LooseRecord | null;
    if (c) storeActions.upsert('companies', c as never);
  });
  return true;
}

// Deals.

export async function createDeal(input: Rec): Promise<Deal | undefined> {
  try {
    const d = await api.dealCreate(input);
    storeActions.upsert('deals', d);
    storeActions.markFresh(`deal:${d.id}`);
    appStore.setState({ dealStageSince: new Map(st().dealStageSince).set(d.id, d.createdAt) });
    maybeReload(d.id, d.stageId);
    void refreshRetainers(d);
    return d;
  } catch (e) {
    const refusal = stageRefusal(e);
    if (refusal) openStagePrompt(refusal, (details) => createDeal({ ...input, ...details }));
    else showError(e);
    return undefined;
  }
}

export async function updateDeal(id: Id, patch: Rec) {
  const old = st().deals.get(id);
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('deals', id, patch)),
    async () => {
      const d = await api.dealUpdate(id, patch);
      storeActions.upsert('deals', d);
      void refreshRetainers(old, d);
      return d;
    },
    () => revert(),
  );
}

export interface MoveOptions {
  patch?: Rec | null;
  undo?: boolean;
}

function setDealTimes(id: Id, at: number) {
  appStore.setState({
    dealActivity: new Map(st().dealActivity).set(id, at),
    dealStageSince: new Map(st().dealStageSince).set(id, at),
  });
}

function applyRebalanced(pairs: [Id, number][] | null) {
  if (!pairs || pairs.length === 0) return;
  const deals = new Map(st().deals);
  for (const [id, position] of pairs) {
    const d = deals.get(id);
    if (d) deals.set(id, { ...d, position });
  }
  appStore.setState({ deals });
}

/** Moves a deal into a stage between two neighbours; stage rules reopen it through the prompt. */
export async function moveDeal(
  id: Id,
  stageId: Id,
  beforeId: Id | null,
  afterId: Id | null,
  opts: MoveOptions = {},
): Promise<Deal | undefined> {
  const s = st();
  const old = s.deals.get(id);
  const stage = s.stages.find((x) => x.id === stageId);
  if (!old || !stage) return undefined;
  const posOf = (x: Id | null) => (x === null ? null : (s.deals.get(x)?.position ?? null));
  const position = positionBetween(posOf(beforeId), posOf(afterId));
  const closedAt = stage.kind === 'open' ? null : (old.closedAt ?? nowSeconds());
  const shown = { ...(opts.patch ?? {}), stageId, position, closedAt };
  const revert = patchRecord('deals', id, shown);
  let answer;
  try {
    answer = await api.dealMove(id, stageId, beforeId, afterId, opts.patch ?? undefined);
  } catch (e) {
    revert();
    const refusal = stageRefusal(e);
    if (refusal) {
      openStagePrompt(refusal, (details) => moveDeal(id, stageId, beforeId, afterId, { ...opts, patch: { ...(opts.patch ?? {}), ...details } }), id);
    } else {
      showError(e);
    }
    return undefined;
  }
  applyRebalanced(answer.rebalanced ?? []);
  storeActions.upsert('deals', answer.deal);
  void refreshRetainers(old, answer.deal);
  const stageChanged = old.stageId !== answer.deal.stageId;
  if (stageChanged) {
    setDealTimes(id, nowSeconds());
    maybeReload(id, stageId);
  }
  if (opts.undo !== false && (stageChanged || old.position !== answer.deal.position)) {
    storeActions.pushUndo({
      label: `moved ${old.title}`,
      run: async () => {
        const ids = dealIdsInStage(old.stageId).filter((x) => x !== id);
        const deals = st().deals;
        const afterIdx = ids.findIndex((x) => deals.get(x)!.position > old.position);
        const after = afterIdx === -1 ? null : ids[afterIdx];
        const before = afterIdx === -1 ? (ids[ids.length - 1] ?? null) : afterIdx > 0 ? ids[afterIdx - 1] : null;
        const patch = old.lostReasonId != null ? { lostReasonId: old.lostReasonId, lostNote: old.lostNote } : undefined;
        const moved = await moveDeal(id, old.stageId, before, after, { undo: false, patch });
        if (!moved) throw new ApiError('internal', 'The move could not be undone');
      },
    });
  }
  return answer.deal;
}

export async function moveDealToPipeline(id: Id, stageId: Id, patch?: Rec | null): Promise<Deal | undefined> {
  const old = st().deals.get(id);
  let r;
  try {
    r = await api.dealMovePipeline(id, stageId, patch);
  } catch (e) {
    const refusal = stageRefusal(e);
    if (refusal) openStagePrompt(refusal, (details) => moveDealToPipeline(id, stageId, { ...(patch ?? {}), ...details }), id);
    else showError(e);
    return undefined;
  }
  storeActions.upsert('deals', r.deal);
  void refreshRetainers(old, r.deal);
  appStore.setState({ dealActivity: new Map(st().dealActivity).set(id, nowSeconds()) });
  if (old) {
    const target = st().stages.find((x) => x.id === stageId);
    const name = st().pipelines.find((p) => p.id === target?.pipelineId)?.name ?? 'another pipeline';
    offerUndo(`moved ${old.title} to ${name}`, async () => {
      const back = await api.dealMovePipeline(id, old.stageId);
      storeActions.upsert('deals', back.deal);
    });
  }
  return r.deal;
}

export async function deleteDeal(id: Id) {
  const old = st().deals.get(id);
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeRecords('deals', [id])),
    async () => {
      await api.dealDelete(id);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  void refreshRetainers(old);
  offerUndo(`deleted ${old?.title ?? 'deal'}`, async () => {
    const d = await api.dealRestore(id);
    if (d) {
      storeActions.upsert('deals', d);
      void refreshRetainers(d);
    }
  });
  return true;
}

// Follow-ups.

export async function createFollowup(input: Rec) {
  const f = await plain(() => api.followupCreate(input));
  if (!f) return undefined;
  storeActions.upsert('followups', f);
  storeActions.markFresh(`followup:${f.id}`);
  void askNotificationsOnce();
  return f;
}

export async function setFollowupDone(id: Id, done = true) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, { doneAt: done ? nowSeconds() : null })),
    async () => {
      const f = await api.followupComplete(id, done);
      storeActions.upsert('followups', f);
      if (done && (f.planRunId != null || f.repeat != null)) void reloadFollowupsAndPlanRuns();
      return f;
    },
    () => revert(),
  );
}

export async function completeFollowup(id: Id) {
  const before: Followup | undefined = st().followups.get(id);
  const f = await setFollowupDone(id, true);
  if (!f) return undefined;
  offerUndo('completed follow-up', async () => {
    if (!(await setFollowupDone(id, false))) throw new ApiError('internal', 'The follow-up could not be reopened');
  });
  if (before && before.kind === 'email' && before.planStepId != null) {
    const step = st()
      .plans.flatMap((p) => p.steps ?? [])
      .find((x) => x.id === before.planStepId);
    toast('Email step done', {
      description: "Write it from the step's template?",
      duration: 10_000,
      action: { label: 'Compose', onClick: () => openCompose(before.contactId, before.dealId, step?.templateId ?? null) },
    });
  }
  return f;
}

export async function snoozeFollowup(id: Id, due: number) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, { dueAt: due, notifiedAt: null })),
    async () => {
      const f = await api.followupSnooze(id, due);
      storeActions.upsert('followups', f);
      return f;
    },
    () => revert(),
  );
}

export async function updateFollowup(id: Id, patch: Rec) {
  let revert = () => {};
  return optimistic(
    () => (revert = patchRecord('followups', id, patch)),
    async () => {
      const f = await api.followupUpdate(id, patch);
      storeActions.upsert('followups', f);
      return f;
    },
    () => revert(),
  );
}

export async function deleteFollowup(id: Id) {
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = removeRecords('followups', [id])),
    async () => {
      await api.followupDelete(id);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo('deleted follow-up', async () => {
    const f = await api.followupRestore(id);
    if (f) storeActions.upsert('followups', f);
  });
  return true;
}

// Leads.

export async function qualifyLead(contactId: Id, patch: Rec = {}): Promise<Deal | undefined> {
  const revert = patchContact(contactId, { lifecycle: 'qualified' });
  try {
    const d = await api.leadQualify(contactId, undefined, patch);
    storeActions.upsert('deals', d);
    storeActions.markFresh(`deal:${d.id}`);
    return d;
  } catch (e) {
    revert();
    const refusal = stageRefusal(e);
    if (refusal) openStagePrompt(refusal, (details) => qualifyLead(contactId, { ...patch, ...details }));
    else showError(e);
    return undefined;
  }
}

export async function archiveLead(contactId: Id, reason?: string | null) {
  const name = contactById(contactId)?.name ?? 'lead';
  let revert = () => {};
  const ok = await optimistic(
    () => (revert = patchContact(contactId, { lifecycle: 'archived' })),
    async () => {
      await api.leadArchive(contactId, reason);
      return true;
    },
    () => revert(),
  );
  if (!ok) return undefined;
  offerUndo(`archived ${name}`, async () => {
    if (!(await updateContact(contactId, { lifecycle: 'lead' }))) throw new ApiError('internal', 'The lead could not be restored');
  });
  return true;
}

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
    () => (revert = setList('stages', st().stages.map((s) => (s.id === stageId ? { ...s, required: keys } : s)))),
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
    () => (revert = setList('stages', st().stages.filter((s) => s.id !== id))),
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

// Fields, views, plans, templates, snippets and products.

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

