import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import type { Bootstrap, Company, Contact, ContactSummary, Deal, Followup, Id, LooseRecord, Pipeline, Plan, PlanRun, SavedView, Seconds, Stage, Tag } from '../api/types';

// The main window's one client store: filled from the bootstrap snapshot, changed by the record
// actions, refreshed by backend events.

export interface UndoEntry {
  label: string;
  run: () => Promise<unknown>;
  toastId?: string | number;
}

export interface StagePrompt {
  kind: 'fields' | 'lost';
  stageId: Id | undefined;
  fields: string[];
  dealId?: Id;
  resume: (details: Record<string, unknown>) => unknown;
}

export interface ComposeRequest {
  contactId: Id | null;
  dealId: Id | null;
  templateId: Id | null;
}

export interface RecentRecord {
  kind: 'contact' | 'company' | 'deal';
  id: Id;
}

export interface AppData {
  loaded: boolean;
  pipelines: Pipeline[];
  boardPipelineId: Id | null;
  stages: Stage[];
  lostReasons: LooseRecord[];
  fieldDefs: LooseRecord[];
  views: SavedView[];
  plans: Plan[];
  planRuns: PlanRun[];
  templates: LooseRecord[];
  snippets: LooseRecord[];
  products: LooseRecord[];
  retainerContactIds: Set<Id>;
  retainerCompanyIds: Set<Id>;
  compose: ComposeRequest | null;
  viewCounts: Map<Id, number>;
  tags: Map<Id, Tag>;
  companies: Map<Id, Company>;
  deals: Map<Id, Deal>;
  followups: Map<Id, Followup>;
  contacts: ContactSummary[];
  /** Kept in step with `contacts`; updated in place, so read it through `contactById`. */
  contactIndex: Map<Id, number>;
  settings: Record<string, string>;
  dealActivity: Map<Id, Seconds>;
  dealStageSince: Map<Id, Seconds>;
  rulesEnabled: boolean;
  pinTick: number;
  activityTick: number;
  fresh: Set<string>;
  undo: UndoEntry[];
  recent: RecentRecord[];
  exportDialog: { open: boolean; ids: Id[] | null };
  importOpen: boolean;
  update: { version: string; notes: string } | null;
  duplicateCounts: { contacts: number; companies: number };
  requiredPrompt: StagePrompt | null;
}

export const boardPipelineKey = 'quorvane.boardPipeline';

/** The stored board pipeline: a finite number above 0, else none. */
export function readBoardPipelineId(): Id | null {
  try {
    const raw = localStorage.getItem(boardPipelineKey);
    if (raw === null || raw.trim() === '') return null;
    const n = Number(raw);
    return Number.isFinite(n) && n > 0 ? n : null;
  } catch {
    return null;
  }
}

export function initialData(): AppData {
  return {
    loaded: false,
    pipelines: [],
    boardPipelineId: readBoardPipelineId(),
    stages: [],
    lostReasons: [],
    fieldDefs: [],
    views: [],
    plans: [],
    planRuns: [],
    templates: [],
    snippets: [],
    products: [],
    retainerContactIds: new Set(),
    retainerCompanyIds: new Set(),
    compose: null,
    viewCounts: new Map(),
    tags: new Map(),
    companies: new Map(),
    deals: new Map(),
    followups: new Map(),
    contacts: [],
    contactIndex: new Map(),
    settings: {},
    dealActivity: new Map(),
    dealStageSince: new Map(),
    rulesEnabled: false,
    pinTick: 0,
    activityTick: 0,
    fresh: new Set(),
    undo: [],
    recent: [],
    exportDialog: { open: false, ids: null },
    importOpen: false,
    update: null,
    duplicateCounts: { contacts: 0, companies: 0 },
    requiredPrompt: null,
  };
}

export const appStore = createStore<AppData>(() => initialData());

/** React binding: re-renders only when the selected slice changes. */
export function useApp<T>(selector: (s: AppData) => T): T {
  return useStore(appStore, selector);
}

const byId = <T extends { id: Id }>(list: T[] | null | undefined) => new Map((list ?? []).map((r) => [r.id, r]));

function indexOf(contacts: ContactSummary[]): Map<Id, number> {
  const m = new Map<Id, number>();
  contacts.forEach((c, i) => m.set(c.id, i));
  return m;
}

/** Replaces everything the snapshot carries at once. */
export function applyBootstrap(b: Bootstrap): void {
  const contacts = b.contacts ?? [];
  appStore.setState({
    pipelines: b.pipelines ?? [],
    stages: b.stages ?? [],
    lostReasons: b.lostReasons ?? [],
    fieldDefs: b.fieldDefs ?? [],
    views: b.views ?? [],
    plans: b.plans ?? [],
    planRuns: b.planRuns ?? [],
    templates: b.templates ?? [],
    snippets: b.snippets ?? [],
    products: b.products ?? [],
    retainerContactIds: new Set(b.retainerContactIds ?? []),
    retainerCompanyIds: new Set(b.retainerCompanyIds ?? []),
    tags: byId(b.tags),
    companies: byId(b.companies),
    deals: byId(b.deals),
    followups: byId(b.followups),
    contacts,
    contactIndex: indexOf(contacts),
    settings: b.settings ?? {},
    dealActivity: new Map(b.dealActivity ?? []),
    dealStageSince: new Map(b.dealStageSince ?? []),
    loaded: true,
  });
}

/** A full contact cut down to what the store keeps. */
export function contactSummary(c: Contact | ContactSummary): ContactSummary {
  return {
    id: c.id,
    name: c.name,
    email: c.email ?? null,
    companyId: c.companyId ?? null,
    tagIds: c.tagIds ?? [],
    lastContactedAt: c.lastContactedAt ?? null,
    createdAt: c.createdAt,
    lifecycle: c.lifecycle,
    score: c.score ?? 0,
    source: c.source ?? null,
  };
}

export const nameCollator = new Intl.Collator(undefined, { sensitivity: 'base' });

/** The first position whose name sorts after `name` (equal names stay before it). */
export function insertionPoint(contacts: ContactSummary[], name: string): number {
  let lo = 0;
  let hi = contacts.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (nameCollator.compare(contacts[mid].name, name) <= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

type MapKey = 'tags' | 'companies' | 'deals' | 'followups';
type MapRecord<K extends MapKey> = AppData[K] extends Map<Id, infer R> ? R : never;

/** Re-numbers the index from `from` to `to` (inclusive) after a move. */
function reindex(contacts: ContactSummary[], index: Map<Id, number>, from: number, to: number) {
  for (let i = Math.max(0, from); i <= Math.min(to, contacts.length - 1); i++) index.set(contacts[i].id, i);
}

export const storeActions = {
  upsertContact(summary: ContactSummary): void {
    const { contacts, contactIndex } = appStore.getState();
    const next = contacts.slice();
    const old = contactIndex.get(summary.id);
    if (old !== undefined) next.splice(old, 1);
    const at = insertionPoint(next, summary.name);
    next.splice(at, 0, summary);
    if (old !== undefined) reindex(next, contactIndex, Math.min(old, at), Math.max(old, at));
    else reindex(next, contactIndex, at, next.length - 1);
    appStore.setState({ contacts: next });
  },

  removeContacts(ids: Id[]): void {
    const { contacts, contactIndex } = appStore.getState();
    const drop = new Set(ids.filter((id) => contactIndex.has(id)));
    if (drop.size === 0) return;
    const next = contacts.filter((c) => !drop.has(c.id));
    let first = contacts.length;
    for (const id of drop) {
      first = Math.min(first, contactIndex.get(id)!);
      contactIndex.delete(id);
    }
    reindex(next, contactIndex, first, next.length - 1);
    appStore.setState({ contacts: next });
  },

  /** Changes listed contacts in place, keeping their positions. */
  patchContacts(ids: Id[], change: (c: ContactSummary) => ContactSummary): void {
    const { contacts, contactIndex } = appStore.getState();
    const next = contacts.slice();
    let touched = false;
    for (const id of ids) {
      const i = contactIndex.get(id);
      if (i === undefined) continue;
      next[i] = change(next[i]);
      touched = true;
    }
    if (touched) appStore.setState({ contacts: next });
  },

  upsert<K extends MapKey>(key: K, record: MapRecord<K>): void {
    const m = new Map(appStore.getState()[key] as Map<Id, MapRecord<K>>);
    m.set((record as { id: Id }).id, record);
    appStore.setState({ [key]: m } as Partial<AppData>);
  },

  remove<K extends MapKey>(key: K, id: Id): void {
    const cur = appStore.getState()[key] as Map<Id, MapRecord<K>>;
    if (!cur.has(id)) return;
    const m = new Map(cur);
    m.delete(id);
    appStore.setState({ [key]: m } as Partial<AppData>);
  },

  markFresh(key: string): void {
    const fresh = new Set(appStore.getState().fresh);
    fresh.add(key);
    appStore.setState({ fresh });
  },

  touchRecent(r: RecentRecord): void {
    const recent = [r, ...appStore.getState().recent.filter((x) => !(x.kind === r.kind && x.id === r.id))].slice(0, 8);
    appStore.setState({ recent });
  },

  pushUndo(entry: UndoEntry): void {
    const undo = [...appStore.getState().undo, entry];
    appStore.setState({ undo: undo.length > 20 ? undo.slice(undo.length - 20) : undo });
  },

  popUndo(): UndoEntry | undefined {
    const undo = appStore.getState().undo;
    if (undo.length === 0) return undefined;
    appStore.setState({ undo: undo.slice(0, -1) });
    return undo[undo.length - 1];
  },

  /** Takes a given entry off the stack (a toast's Undo); false when it is gone already. */
  takeUndo(entry: UndoEntry): boolean {
    const undo = appStore.getState().undo;
    if (!undo.includes(entry)) return false;
    appStore.setState({ undo: undo.filter((e) => e !== entry) });
    return true;
  },
};

// Selectors and small operations.

export function contactById(id: Id): ContactSummary | undefined {
  const s = appStore.getState();
  const i = s.contactIndex.get(id);
  return i === undefined ? undefined : s.contacts[i];
}

export function activePipelines(s: AppData = appStore.getState()): Pipeline[] {
  return s.pipelines.filter((p) => !p.archivedAt);
}

export function boardPipeline(s: AppData = appStore.getState()): Pipeline | undefined {
  const active = activePipelines(s);
  return active.find((p) => p.id === s.boardPipelineId) ?? active.find((p) => p.isDefault) ?? active[0];
}

export function setBoardPipeline(id: Id): void {
  appStore.setState({ boardPipelineId: id });
  try {
    localStorage.setItem(boardPipelineKey, String(id));
  } catch {
    // Not persisted; the choice still holds for this window.
  }
}

export function resetStore(): void {
  appStore.setState(initialData(), true);
}
