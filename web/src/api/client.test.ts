import { describe, expect, it, vi } from 'vitest';
import { callCommand, createApi } from './client';
import { ApiError, describeError } from './errors';

function recording() {
  const sent: [string, string][] = [];
  const call = vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    sent.push([name, JSON.stringify(args)]);
    return null;
  });
  return { api: createApi(call), sent };
}

describe('wrapper shapes', () => {
  it.each<[string, (a: ReturnType<typeof createApi>) => Promise<unknown>, string, string]>([
    ['contactsSearch nests the record under query', (a) => a.contactsSearch({ query: 'ann', limit: 8 }), 'contacts_search', '{"query":{"query":"ann","limit":8}}'],
    ['pipelineSave sends makeDefault false', (a) => a.pipelineSave({ name: 'Sales' }), 'pipeline_save', '{"input":{"makeDefault":false,"name":"Sales"}}'],
    ['pipelineSave keeps the caller’s makeDefault', (a) => a.pipelineSave({ makeDefault: true, name: 'S' }), 'pipeline_save', '{"input":{"makeDefault":true,"name":"S"}}'],
    ['followupComplete defaults done to true', (a) => a.followupComplete(4), 'followup_complete', '{"id":4,"done":true}'],
    ['attachmentPath defaults named to false', (a) => a.attachmentPath(9), 'attachment_path', '{"id":9,"named":false}'],
    ['absent members are left out, null is sent', (a) => a.dealMove(1, 2, null, undefined, undefined), 'deal_move', '{"id":1,"stageId":2,"beforeId":null}'],
    ['dealMovePipeline names the deal dealId', (a) => a.dealMovePipeline(5, 6), 'deal_move_pipeline', '{"dealId":5,"stageId":6}'],
    ['activitiesFor sends the record itself', (a) => a.activitiesFor({ contactId: 3, limit: 20 }), 'activities_for', '{"contactId":3,"limit":20}'],
    [
      'aiChatSend sends the record itself',
      (a) => a.aiChatSend({ threadId: null, text: 'hi', context: null, newThread: { mode: 'ask' } }),
      'ai_chat_send',
      '{"threadId":null,"text":"hi","context":null,"newThread":{"mode":"ask"}}',
    ],
    ['no-argument commands send an empty record', (a) => a.bootstrap(), 'get_bootstrap_data', '{}'],
    ['argument order follows the command', (a) => a.stageUpdate(1, 'Won', 'won', 100), 'stage_update', '{"id":1,"name":"Won","kind":"won","probability":100}'],
    ['an empty stage name or kind is left out', (a) => a.stageUpdate(1, '', '', 55), 'stage_update', '{"id":1,"probability":55}'],
  ])('%s', async (_, run, name, json) => {
    const { api, sent } = recording();
    await run(api);
    expect(sent).toEqual([[name, json]]);
  });
});

describe('callCommand', () => {
  it('turns a backend record into an ApiError with its members', async () => {
    const call = async () => {
      throw { code: 'required_fields', message: 'Won needs value', stageId: 3, fields: ['value'] };
    };
    const e: ApiError = (await callCommand('deal_move', {}, call).catch((x: unknown) => x)) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect({ code: e.code, message: e.message, stageId: e.stageId, fields: e.fields }).toMatchObject({
      code: 'required_fields',
      message: 'Won needs value',
      stageId: 3,
      fields: ['value'],
    });
  });

  it.each([
    ['a plain text', 'Failed to fetch', 'Failed to fetch'],
    ['an Error', new TypeError('NetworkError'), 'NetworkError'],
    ['a JSON parse failure', new SyntaxError('Unexpected token <'), 'Unexpected token <'],
  ])('turns %s into internal', async (_, thrown, message) => {
    const e = (await callCommand('x', {}, async () => {
      throw thrown;
    }).catch((x: unknown) => x)) as ApiError;
    expect(e).toBeInstanceOf(ApiError);
    expect([e.code, e.message]).toEqual(['internal', message]);
  });
});

describe('describeError', () => {
  const hint = 'It may have been deleted. Undo with Ctrl+Z if you just did.';
  it.each([
    ['not_found', 'deal not found', { title: 'This deal no longer exists', detail: hint }],
    ['not_found', 'Follow-up Not Found', { title: 'This Follow-up no longer exists', detail: hint }],
    ['not_found', 'gone', { title: 'That item no longer exists', detail: hint }],
    ['validation', 'name is required', { title: 'Name is required' }],
    ['conflict', '  this merge was already undone ', { title: 'This merge was already undone' }],
    ['lost_reason_required', 'choose why X was lost', { title: 'Choose why X was lost' }],
    ['io', 'File Error: /x: no such file', { title: "Couldn't read or write the file", detail: '/x: no such file' }],
    ['csv', 'csv error: line 3', { title: "Couldn't read this CSV file", detail: 'line 3' }],
    [
      'db',
      'database error: disk I/O error',
      { title: "Couldn't save that change", detail: 'Nothing was lost. Try again; if it keeps happening, copy the diagnostics in Settings ▸ Help.' },
    ],
    ['ai_cap_reached', ' Monthly cap reached ', { title: 'Monthly cap reached' }],
    ['internal', 'boom', { title: 'Export failed', detail: 'boom' }],
    ['internal', '', { title: 'Export failed' }],
  ])('%s %j', (code, message, want) => {
    expect(describeError(new ApiError(code, message), 'Export failed')).toEqual(want);
  });

  it('shows only the fallback for a value that is not an ApiError', () => {
    expect(describeError(new Error('x'))).toEqual({ title: 'Something went wrong' });
  });
});
