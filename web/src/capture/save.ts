import type { Api } from '../api/client';
import type { Id, Pipeline, Stage } from '../api/types';
import { toSeconds } from '../format/dates';
import { firstContactMatching, parseContactText, parseDealText, parseFollowupText, parseNoteText } from './parsers';

export type CaptureMode = 'contact' | 'note' | 'followup' | 'deal';

export interface CaptureSaved {
  kind: 'contact' | 'activity' | 'followup' | 'deal';
  id: Id;
}

type CaptureApi = Pick<
  Api,
  'contactsSearch' | 'companyFindOrCreate' | 'tagCreate' | 'contactCreate' | 'activityAdd' | 'followupCreate' | 'stagesList' | 'pipelineList' | 'dealCreate'
>;

/** A refusal of the line itself, shown under the input before any save. */
export class CaptureError extends Error {}

const companyId = (api: CaptureApi, name: string | null): Promise<Id | null> => (name ? api.companyFindOrCreate(name).then((c) => c.id) : Promise.resolve(null));

/** The default live pipeline's first open stage, else the first open stage of any pipeline. */
export function captureStage(stages: Stage[], pipelines: Pipeline[]): Stage | null {
  const live = pipelines.filter((p) => p.archivedAt === null);
  const pipeline = live.find((p) => p.isDefault) ?? live[0];
  const open = stages.filter((s) => s.kind === 'open').sort((a, b) => a.position - b.position);
  return open.find((s) => pipeline && s.pipelineId === pipeline.id) ?? open[0] ?? null;
}

/** Saves one line in the given mode; throws CaptureError for a line that cannot be saved. */
export async function saveCapture(mode: CaptureMode, line: string, api: CaptureApi, now: Date = new Date()): Promise<CaptureSaved> {
  switch (mode) {
    case 'contact': {
      const p = parseContactText(line);
      if (!p.name) throw new CaptureError('Type a name');
      const [company, tags] = await Promise.all([companyId(api, p.company), Promise.all(p.tags.map((t) => api.tagCreate(t)))]);
      const c = await api.contactCreate({ name: p.name, email: p.email, phone: p.phone, companyId: company, tagIds: tags.map((t) => t.id) });
      return { kind: 'contact', id: c.id };
    }
    case 'note': {
      const p = parseNoteText(line);
      const contactId = await firstContactMatching(p.contact, api);
      if (contactId === null) throw new CaptureError(p.contact ? `No contact matches “${p.contact}”` : 'Add @[Name] for the contact');
      const a = await api.activityAdd({ contactId, kind: 'note', body: p.body });
      return { kind: 'activity', id: a.id };
    }
    case 'followup': {
      const p = parseFollowupText(line, now, '09:00');
      if (!p.dueAt) throw new CaptureError('Add a date, e.g. tomorrow 3pm');
      const contactId = await firstContactMatching(p.contact, api);
      const f = await api.followupCreate({ note: p.note || null, dueAt: toSeconds(p.dueAt), contactId });
      return { kind: 'followup', id: f.id };
    }
    case 'deal': {
      const p = parseDealText(line);
      if (!p.title) throw new CaptureError('Type a deal title');
      const [stages, pipelines] = await Promise.all([api.stagesList(), api.pipelineList()]);
      const stage = captureStage(stages, pipelines);
      if (!stage) throw new CaptureError('Add an open pipeline stage first');
      const company = await companyId(api, p.company);
      const input: Record<string, unknown> = { title: p.title, stageId: stage.id, valueCents: p.valueCents, companyId: company };
      // Left out so the backend applies the default currency.
      if (p.currency) input.currency = p.currency;
      const d = await api.dealCreate(input);
      return { kind: 'deal', id: d.id };
    }
  }
}

/** The text shown under the input for a failed save. */
export const captureErrorText = (e: unknown): string => (e instanceof Error && e.message ? e.message : 'Could not save');
