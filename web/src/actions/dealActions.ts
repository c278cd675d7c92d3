import { api } from '../api/client';
import { ApiError, showError } from '../api/errors';
import type { Deal, Id } from '../api/types';
import { nowSeconds } from '../format/dates';
import { appStore, storeActions } from '../store/appStore';
import { offerUndo, optimistic } from './undo';
import { patchRecord, removeRecords } from './optimisticStore';
import { type Rec, st, dealIdsInStage, positionBetween, refreshRetainers, openStagePrompt, stageRefusal, maybeReload } from './common';

// Deals: create, edit, move between stages and pipelines, delete.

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
export async function moveDeal(id: Id, stageId: Id, beforeId: Id | null, afterId: Id | null, opts: MoveOptions = {}): Promise<Deal | undefined> {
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
