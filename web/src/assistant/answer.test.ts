import { describe, expect, it } from 'vitest';
import {
  argsLine,
  chipNote,
  editableArgs,
  editedArgs,
  formatSpend,
  groupConversation,
  inlineTokens,
  lookedAtText,
  parseBlocks,
  previewRows,
  sameBlock,
  toolLabel,
  withoutOpenCitation,
  type NameOf,
} from './answer';
import type { AiAction, StoredMsg } from './types';

const shape = (text: string) =>
  parseBlocks(text).map((b) => (b.kind === 'list' ? `${b.ordered ? 'ol' : 'ul'}[${b.items.join('|')}]` : `${b.kind === 'heading' ? 'h' : 'p'}(${b.text})`));

describe('answer blocks', () => {
  it.each<[string, string, string[]]>([
    ['lines of a paragraph join with spaces; a blank line ends it', 'one\r\n two  \n\nthree', ['p(one two)', 'p(three)']],
    ['a heading inside a list closes it', '- a\n- b\n## Next\n- c', ['ul[a|b]', 'h(Next)', 'ul[c]']],
    ['numbered after bulleted starts a numbered list', '- a\n* b\n• c\n1. d\n2) e', ['ul[a|b|c]', 'ol[d|e]']],
    ['a two-space indent continues the item', '1. first\n   more of it\n2. second', ['ol[first more of it|second]']],
    ['a plain line after a list closes it', '- a\nafter', ['ul[a]', 'p(after)']],
    ['an item closes the open paragraph', 'intro\n- a', ['p(intro)', 'ul[a]']],
    ['five hashes or no space is no heading; bold is no bullet', '##### five\n#tag\n**Bold** start', ['p(##### five #tag **Bold** start)']],
    ['an indent without an open list is paragraph text', '  indented', ['p(indented)']],
  ])('%s', (_, text, want) => {
    expect(shape(text)).toEqual(want);
  });

  it('a growing last block is the only one that differs', () => {
    const a = parseBlocks('# T\n\npara\n\n- x\n- y');
    const b = parseBlocks('# T\n\npara\n\n- x\n- y and more');
    expect(b.map((x, i) => sameBlock(x, a[i]))).toEqual([true, true, false]);
    expect(sameBlock({ kind: 'heading', text: 'a' }, { kind: 'paragraph', text: 'a' })).toBe(false);
    expect(sameBlock({ kind: 'list', ordered: true, items: ['a'] }, { kind: 'list', ordered: false, items: ['a'] })).toBe(false);
  });
});

const names: Record<string, string> = { 'company:3': 'Acme Corp', 'contact:5': 'Ann Lee', 'deal:9': 'Big Deal' };
const nameOf: NameOf = (e, id) => names[`${e}:${id}`];
const tok = (text: string) =>
  inlineTokens(text, nameOf).map((t) => {
    switch (t.kind) {
      case 'text':
        return t.text;
      case 'cite':
        return `<${t.entity}:${t.id}>`;
      case 'bold':
        return `B(${t.text})`;
      case 'code':
        return `C(${t.text})`;
      case 'url':
        return `U(${t.url})`;
    }
  });

describe('inline tokens', () => {
  it.each<[string, string, string[]]>([
    ['a bold name before its citation shows once, as the chip', '**Acme Corp** [[company:3]]', ['<company:3>']],
    ['a bold name right before its citation', 'see **acme corp**[[company:3]]', ['see ', '<company:3>']],
    ['a sentence ending in the name loses the name', 'I met Acme Corp [[company:3]] today', ['I met ', '<company:3>', ' today']],
    ['the name is compared ignoring case', 'Call ann lee  [[contact:5]]', ['Call ', '<contact:5>']],
    ['a deal title too', 'Big Deal [[deal:9]]', ['<deal:9>']],
    ['a record missing from the store keeps the text', 'I met Acme [[company:4]]', ['I met Acme ', '<company:4>']],
    ['another bold word stays', '**Other** [[company:3]]', ['B(Other)', ' ', '<company:3>']],
    ['unknown entity words are text', '[[person:3]] [[deal:x]]', ['[[person:3]] [[deal:x]]']],
    ['a web address ends before ")"', '(see https://example.com/a)', ['(see ', 'U(https://example.com/a)', ')']],
    ['a web address ends at white space, <, > and ]', 'http://a.b/c d [x https://e.f]', ['U(http://a.b/c)', ' d [x ', 'U(https://e.f)', ']']],
    ['bold and code', 'use `ai_status` or **now**', ['use ', 'C(ai_status)', ' or ', 'B(now)']],
    ['a bolded citation is a citation', 'Acme Corp **[[company:3]]**', ['<company:3>']],
    ['markup is only text', '<img src=x onerror=alert(1)>', ['<img src=x onerror=alert(1)>']],
  ])('%s', (_, text, want) => {
    expect(tok(text)).toEqual(want);
  });
});

describe('a streaming answer', () => {
  it.each<[string, string]>([
    ['Met [', 'Met '],
    ['Met [[', 'Met '],
    ['Met [[cont', 'Met '],
    ['Met [[contact', 'Met '],
    ['Met [[followup:', 'Met '],
    ['Met [[contact:12', 'Met '],
    ['Met [[contact:12]', 'Met '],
    ['Met [[contact:12]]', 'Met [[contact:12]]'],
    ['Met [[contact:12]] and [[deal:3', 'Met [[contact:12]] and '],
    ['a list [[x', 'a list [[x'],
    ['see [1]', 'see [1]'],
    ['[[person:', '[[person:'],
  ])('%s shows as %s', (text, shown) => {
    expect(withoutOpenCitation(text)).toBe(shown);
  });
});

describe('labels and money', () => {
  it.each<[number, string]>([
    [2_500, '$0.003'],
    [9_999, '$0.010'],
    [125_000, '$0.13'],
    [0, '$0.00'],
    [12_345_678_900, '$12,345.68'],
  ])('formatSpend(%d) = %s', (micros, want) => {
    expect(formatSpend(micros)).toBe(want);
  });

  it('tool labels come from the table, others with spaces for underscores', () => {
    expect([toolLabel('search_records'), toolLabel('merge_contacts'), toolLabel('some_tool'), toolLabel('toString')]).toEqual([
      'Searched records',
      'Merge contacts',
      'some tool',
      'toString',
    ]);
  });
});

describe('chip notes and details', () => {
  it.each<[string | null, boolean, string | null]>([
    ['{"total":1,"items":[]}', false, '1 result'],
    ['{"total":14,"items":[]}', false, '14 results'],
    ['{"total":0}', false, '0 results'],
    ['{"item":{"id":3}}', false, '1 record'],
    ['{"item":null}', false, '1 record'],
    ['{"status":"proposed","summary":"Update Ann"}', false, 'Update Ann'],
    ['{"status":"proposed"}', false, 'proposed'],
    ['{"total":2}', true, null],
    ['not json', false, null],
    ['{"other":1}', false, null],
    [null, false, null],
  ])('chipNote(%s, error %s) = %s', (content, isError, want) => {
    expect(chipNote(content, isError)).toBe(want);
  });

  it('lists at most 12 names found, then how many more', () => {
    const items = Array.from({ length: 14 }, (_, i) => ({ id: i, name: `N${i}` }));
    expect(lookedAtText(JSON.stringify({ total: 14, items }))).toBe('Looked at: N0, N1, N2, N3, N4, N5, N6, N7, N8, N9, N10, N11 and 2 more');
  });

  it('takes the first present of name, title, note, label, id and skips empty names', () => {
    const items = [{ title: 'T', id: 1 }, { note: 'N' }, { label: 'L' }, { id: 7 }, { name: '' }, { name: null, title: 'after null' }];
    expect(lookedAtText(JSON.stringify({ items }))).toBe('Looked at: T, N, L, 7, after null');
    expect(lookedAtText(JSON.stringify({ item: { name: 'One' } }))).toBe('Looked at: One');
    expect(lookedAtText('nope')).toBeNull();
  });

  it('argument pairs: key as words, text unchanged, other values as JSON', () => {
    expect(argsLine({ contact_id: 3, kind: 'call' })).toBe('Contact id: 3 · Kind: call');
    expect(argsLine({ tags: ['a'], when: null })).toBe('Tags: ["a"] · When: null');
    expect(argsLine(null)).toBe('');
  });
});

const msg = (id: number, role: string, over: Partial<StoredMsg> = {}): StoredMsg => ({ id, role, ...over });
const action = (id: number, messageId: number | null, tool: string, over: Partial<AiAction> = {}): AiAction => ({
  id,
  threadId: 1,
  messageId,
  tool,
  args: {},
  status: 'proposed',
  result: { summary: `S${id}` },
  ...over,
});

describe('groupConversation', () => {
  it('groups by question, leaves out calls of an action tool, attaches results and actions', () => {
    const messages = [
      msg(1, 'assistant', { text: 'Morning briefing' }),
      msg(2, 'user', { text: 'Update Ann' }),
      msg(3, 'assistant', {
        text: '  ',
        calls: [
          { id: 'c1', name: 'search_records', args: { query: 'Ann' } },
          { id: 'c2', name: 'update_contact', args: { id: 5 } },
          { id: 'c3', name: 'get_contact', args: { id: 5 } },
        ],
      }),
      msg(4, 'tool', {
        results: [
          { call_id: 'c1', content: '{"total":1,"items":[{"name":"Ann"}]}', is_error: false },
          { call_id: 'c3', content: 'contact not found', is_error: true },
        ],
      }),
      msg(5, 'assistant', { text: 'Done.', calls: [{ id: 'c9', name: 'update_contact', args: {} }] }),
    ];
    const groups = groupConversation(messages, [action(10, 3, 'update_contact'), action(11, null, 'add_tag')]);
    expect(groups.map((g) => g.question)).toEqual([null, 'Update Ann']);
    expect(groups[0].parts).toEqual([{ kind: 'text', key: 't1', text: 'Morning briefing' }]);
    const [tools, actions, text, lastTools] = groups[1].parts;
    expect(tools.kind === 'tools' && tools.chips.map((c) => [c.name, c.status, c.note, c.isError])).toEqual([
      ['search_records', 'done', '1 result', false],
      ['get_contact', 'done', null, true],
    ]);
    expect(actions.kind === 'actions' && actions.actions.map((a) => a.id)).toEqual([10]);
    expect(text).toMatchObject({ kind: 'text', text: 'Done.' });
    // A message without actions shows all its calls, one without a result has no note.
    expect(lastTools.kind === 'tools' && lastTools.chips.map((c) => [c.name, c.note, c.result])).toEqual([['update_contact', null, null]]);
  });
});

describe('action card rows', () => {
  it('before and after: only the changed members', () => {
    const rows = previewRows({ before: { name: 'Ann', email: 'a@x', tags: ['x'] }, after: { name: 'Ann', email: 'b@x', tags: ['x', 'y'], phone: '1' } });
    expect(rows.map((r) => (r.kind === 'change' ? [r.label, r.before, r.after] : null))).toEqual([
      ['Email', 'a@x', 'b@x'],
      ['Tags', 'x', 'x, y'],
      ['Phone', '—', '1'],
    ]);
  });

  it("otherwise members with a value; a new record's `after` lists its members", () => {
    const flat = previewRows({ keep: 'Ann', merge: 'Anne', note: '', tags: [], when: null, n: 0, ok: false, obj: { a: 1 } });
    expect(flat.map((r) => (r.kind === 'value' ? [r.label, r.value, r.avatar] : null))).toEqual([
      ['Keep', 'Ann', 'person'],
      ['Merge', 'Anne', 'person'],
      ['N', '0', null],
      ['Ok', 'false', null],
      ['Obj', '{"a":1}', null],
    ]);
    const created = previewRows({ after: { name: 'Ann', email: null, company: 'Acme', stage_id: 4 } });
    expect(created.map((r) => (r.kind === 'value' ? [r.label, r.value, r.avatar] : null))).toEqual([
      ['Name', 'Ann', null],
      ['Company', 'Acme', 'company'],
      ['Stage id', '4', null],
    ]);
  });

  it('edit form: no id arguments, text or numbers only; body and long text get three rows', () => {
    const args = { contact_id: 3, tag_ids: [1], paid: 'x', kind: 'call', body: 'hi', value: 12.5, done: true, title: 'x'.repeat(61) };
    expect(editableArgs(args).map((e) => [e.name, e.label, e.multiline, e.numeric])).toEqual([
      ['kind', 'Kind', false, false],
      ['body', 'Body', true, false],
      ['value', 'Value', false, true],
      ['title', 'Title', true, false],
    ]);
    expect(editableArgs({ id: 3, deal_id: 4, ids: [1] })).toEqual([]);
  });

  it('edited arguments keep the others, numbers stay numbers, unreadable numbers go as typed', () => {
    const args = { contact_id: 3, kind: 'call', value: 5 };
    const editable = editableArgs(args);
    expect(editedArgs(args, { kind: 'meeting', value: '1e3' }, editable)).toEqual({ contact_id: 3, kind: 'meeting', value: 1000 });
    expect(editedArgs(args, { kind: 'call', value: 'ten' }, editable)).toEqual({ contact_id: 3, kind: 'call', value: 'ten' });
  });
});
