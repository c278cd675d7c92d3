import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '../api/errors';
import type { Pipeline, Stage } from '../api/types';
import { captureErrorText, saveCapture, type CaptureMode } from './save';

const pipe = (id: number, isDefault: boolean, archivedAt: number | null = null): Pipeline => ({ id, name: `P${id}`, position: id, isDefault, archivedAt });
const stage = (id: number, pipelineId: number, position: number, kind: Stage['kind'] = 'open'): Stage => ({
  id,
  pipelineId,
  name: `S${id}`,
  position,
  kind,
  required: null,
  probability: 0,
});

function fakeApi(over: Partial<Record<string, unknown>> = {}) {
  return {
    contactsSearch: vi.fn(async () => ({ ids: [] as number[], total: 0 })),
    companyFindOrCreate: vi.fn(async (name: string) => ({ id: 40, name })),
    tagCreate: vi.fn(async (name: string) => ({ id: name === 'lead' ? 1 : 2, name })),
    contactCreate: vi.fn(async () => ({ id: 10 })),
    activityAdd: vi.fn(async () => ({ id: 11 })),
    followupCreate: vi.fn(async () => ({ id: 12 })),
    stagesList: vi.fn(async () => [stage(5, 1, 1, 'won'), stage(6, 1, 2), stage(3, 2, 0)]),
    pipelineList: vi.fn(async () => [pipe(2, false), pipe(1, true), pipe(9, true, 100)]),
    dealCreate: vi.fn(async () => ({ id: 13 })),
    ...over,
  } as any;
}

describe('saveCapture', () => {
  it('creates a contact with its company and tags', async () => {
    const api = fakeApi();
    expect(await saveCapture('contact', 'Anna Berg anna@example.com @Acme #lead #vip', api)).toEqual({ kind: 'contact', id: 10 });
    expect(api.companyFindOrCreate).toHaveBeenCalledWith('Acme');
    expect(api.contactCreate).toHaveBeenCalledWith({ name: 'Anna Berg', email: 'anna@example.com', phone: null, companyId: 40, tagIds: [1, 2] });
  });

  it('puts a deal in the default live pipeline’s first open stage, currency only when given', async () => {
    const api = fakeApi();
    await saveCapture('deal', 'Website 4.5k EUR @Acme', api);
    expect(api.dealCreate).toHaveBeenLastCalledWith({ title: 'Website', stageId: 6, valueCents: 450_000, companyId: 40, currency: 'EUR' });
    await saveCapture('deal', 'Brand refresh', api);
    expect(api.dealCreate).toHaveBeenLastCalledWith({ title: 'Brand refresh', stageId: 6, valueCents: 0, companyId: null });
  });

  it('logs a note on the contact found and saves a follow-up without one', async () => {
    const api = fakeApi({ contactsSearch: vi.fn(async () => ({ ids: [77], total: 1 })) });
    await saveCapture('note', '@[Anna Berg] called', api);
    expect(api.contactsSearch).toHaveBeenCalledWith({ query: 'Anna Berg', limit: 1 });
    expect(api.activityAdd).toHaveBeenCalledWith({ contactId: 77, kind: 'note', body: 'called' });
    const none = fakeApi();
    const now = new Date(2026, 9, 24, 10);
    await saveCapture('followup', 'Send it +2d', none, now);
    expect(none.followupCreate).toHaveBeenCalledWith({ note: 'Send it', dueAt: new Date(2026, 9, 26, 9).getTime() / 1000, contactId: null });
  });

  it.each<[CaptureMode, string, Record<string, unknown>, string]>([
    ['contact', '@Acme', {}, 'Type a name'],
    ['note', '@[Zed Nobody] hi', {}, 'No contact matches “Zed Nobody”'],
    ['note', 'hello there', {}, 'Add @[Name] for the contact'],
    ['followup', 'Call Bo', {}, 'Add a date, e.g. tomorrow 3pm'],
    ['deal', '4.5k', {}, 'Type a deal title'],
    ['deal', 'Website', { stagesList: vi.fn(async () => [stage(5, 1, 1, 'won')]) }, 'Add an open pipeline stage first'],
    [
      'contact',
      'Bo',
      {
        contactCreate: vi.fn(async () => {
          throw new ApiError('invalid', 'Name is too long');
        }),
      },
      'Name is too long',
    ],
    [
      'contact',
      'Bo',
      {
        contactCreate: vi.fn(async () => {
          throw new ApiError('internal', '');
        }),
      },
      'Could not save',
    ],
  ])('%s "%s" is refused', async (mode, line, over, message) => {
    const api = fakeApi(over);
    const err = await saveCapture(mode, line, api).then(
      () => null,
      (e: unknown) => e,
    );
    expect(captureErrorText(err)).toBe(message);
    expect(api.dealCreate).not.toHaveBeenCalled();
  });

  it('falls back to any open stage when the default pipeline has none', async () => {
    const api = fakeApi({ stagesList: vi.fn(async () => [stage(5, 1, 1, 'won'), stage(3, 2, 0)]) });
    await saveCapture('deal', 'X', api);
    expect(api.dealCreate).toHaveBeenCalledWith(expect.objectContaining({ stageId: 3 }));
  });
});
