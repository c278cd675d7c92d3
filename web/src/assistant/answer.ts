import type { AiAction, StoredMsg } from './types';

// What the assistant wrote, as plain data: answer blocks, inline tokens, conversation groups,
// chip notes and card rows. Components turn these into elements; model output only ever becomes
// text, chips and buttons.

// ---- answer blocks ----

export type Block = { kind: 'heading'; text: string } | { kind: 'paragraph'; text: string } | { kind: 'list'; ordered: boolean; items: string[] };

/** Whether two blocks render the same. */
export function sameBlock(a: Block, b: Block): boolean {
  if (a.kind === 'list') {
    if (b.kind !== 'list' || a.ordered !== b.ordered || a.items.length !== b.items.length) return false;
    return a.items.every((t, i) => t === b.items[i]);
  }
  return a.kind === b.kind && a.text === (b as { text: string }).text;
}

const headingRe = /^#{1,4}\s+(.*)$/;
const bulletRe = /^\s*[-*•]\s+(.*)$/;
const numberedRe = /^\s*\d+[.)]\s+(.*)$/;
const indentRe = /^\s{2,}/;

/** Splits an answer into headings, paragraphs and lists. */
export function parseBlocks(text: string): Block[] {
  const blocks: Block[] = [];
  let para: string[] | null = null;
  let list: { ordered: boolean; items: string[] } | null = null;
  const closePara = () => {
    if (para) {
      blocks.push({ kind: 'paragraph', text: para.join(' ') });
    }
    para = null;
  };
  const closeList = () => {
    if (list) blocks.push({ kind: 'list', ordered: list.ordered, items: list.items });
    list = null;
  };
  for (const raw of text.replace(/\r/g, '').split('\n')) {
    const line = raw.trimEnd();
    if (line === '') {
      closePara();
      closeList();
      continue;
    }
    const h = headingRe.exec(line);
    if (h) {
      closePara();
      closeList();
      blocks.push({ kind: 'heading', text: h[1] });
      continue;
    }
    const bullet = bulletRe.exec(line);
    const numbered = bullet ? null : numberedRe.exec(line);
    if (bullet || numbered) {
      const ordered = numbered !== null;
      closePara();
      if (list && (list as { ordered: boolean }).ordered !== ordered) closeList();
      list ??= { ordered, items: [] };
      list.items.push((bullet ?? numbered)![1]);
      continue;
    }
    if (list && indentRe.test(line)) {
      const items: string[] = (list as { items: string[] }).items;
      items[items.length - 1] += ` ${line.trim()}`;
      continue;
    }
    closeList();
    (para ??= []).push(line.trim());
  }
  closePara();
  closeList();
  return blocks;
}

// ---- inline tokens ----

export const citedEntities = ['contact', 'company', 'deal', 'quote', 'followup'] as const;
export type CitedEntity = (typeof citedEntities)[number];

export type Token =
  | { kind: 'text'; text: string }
  | { kind: 'cite'; entity: CitedEntity; id: number }
  | { kind: 'bold'; text: string; raw: string }
  | { kind: 'code'; text: string; raw: string }
  | { kind: 'url'; url: string };

/** Alternatives in order of precedence at one position. */
const inlineRe = /\[\[(contact|company|deal|quote|followup):(\d+)\]\]|\*\*([^*]+)\*\*|`([^`]+)`|(https?:\/\/[^\s)<>\]]+)/g;
const citeRe = /\[\[(contact|company|deal|quote|followup):(\d+)\]\]/g;
const wholeCite = /^\[\[(contact|company|deal|quote|followup):(\d+)\]\]$/;

/** The name a citation may repeat (a contact's or company's name, a deal's title), when known. */
export type NameOf = (entity: CitedEntity, id: number) => string | undefined;

/** The citations of a text, in order. */
export function citationsIn(text: string): { entity: CitedEntity; id: number }[] {
  return [...text.matchAll(citeRe)].map((m) => ({ entity: m[1] as CitedEntity, id: Number(m[2]) }));
}

// An unfinished citation at the end of a streamed text: "[", "[[", part of an entity word, or the
// word, a colon, digits and perhaps one closing bracket.
const openCite = /\[(?:\[(?:([a-z]*)|(?:contact|company|deal|quote|followup):\d*\]?))?$/;

/**
 * A streaming answer without the citation still arriving at its end, so its markup never shows
 * before it is whole; once it is whole it is a chip. A bracket that cannot start one stays.
 */
export function withoutOpenCitation(text: string): string {
  // A citation-to-be is short: only the text's end is searched.
  const from = Math.max(0, text.length - 24);
  const m = openCite.exec(text.slice(from));
  if (!m) return text;
  if (m[1] !== undefined && !citedEntities.some((e) => e.startsWith(m[1]))) return text;
  return text.slice(0, from + m.index);
}

/**
 * Cuts a line into tokens. A citation right after its record's name (bold, or ending the text
 * before it) takes the name's place, so the name shows once, as the chip.
 */
export function inlineTokens(text: string, nameOf: NameOf): Token[] {
  const out: Token[] = [];
  let at = 0;
  const plain = (s: string) => s !== '' && out.push({ kind: 'text', text: s });
  for (const m of text.matchAll(inlineRe)) {
    plain(text.slice(at, m.index));
    at = m.index + m[0].length;
    // A bolded citation is still a citation.
    const bolded = m[3] !== undefined ? wholeCite.exec(m[3]) : null;
    if (m[1] !== undefined || bolded) {
      const entity = (bolded ? bolded[1] : m[1]) as CitedEntity;
      const id = Number(bolded ? bolded[2] : m[2]);
      const name = nameOf(entity, id)?.trim();
      if (name) dropRepeatedName(out, name);
      out.push({ kind: 'cite', entity, id });
    } else if (m[3] !== undefined) {
      out.push({ kind: 'bold', text: m[3], raw: m[0] });
    } else if (m[4] !== undefined) {
      out.push({ kind: 'code', text: m[4], raw: m[0] });
    } else {
      out.push({ kind: 'url', url: m[5] });
    }
  }
  plain(text.slice(at));
  return out;
}

function dropRepeatedName(out: Token[], name: string): void {
  const want = name.toLowerCase();
  const isName = (t: Token | undefined) => t?.kind === 'bold' && t.text.trim().toLowerCase() === want;
  const n = out.length;
  const last = out[n - 1];
  if (n >= 2 && isName(out[n - 2]) && last.kind === 'text' && last.text.trim() === '') out.length = n - 2;
  const prev = out[out.length - 1];
  if (isName(prev)) {
    out.pop();
  } else if (prev?.kind === 'text') {
    const t = prev.text.trimEnd();
    if (t.length >= name.length && t.slice(t.length - name.length).toLowerCase() === want) {
      const rest = t.slice(0, t.length - name.length);
      if (rest === '') out.pop();
      else out[out.length - 1] = { kind: 'text', text: rest };
    }
  }
}

// ---- labels ----

const toolLabels: Record<string, string> = {
  search_records: 'Searched records',
  get_contact: 'Read a contact',
  get_company: 'Read a company',
  get_deal: 'Read a deal',
  list_deals: 'Listed deals',
  pipeline_summary: 'Read the pipeline',
  forecast: 'Read the forecast',
  run_report: 'Ran a report',
  list_followups: 'Listed follow-ups',
  get_attachment_text: 'Read a file',
  get_quote: 'Read a quote',
  list_products: 'Read the catalog',
  list_templates: 'Read templates',
  list_plans: 'Read activity plans',
  find_duplicates: 'Looked for duplicates',
  get_business_profile: 'Read your business profile',
  create_contact: 'New contact',
  update_contact: 'Edit contact',
  add_tag: 'Add tag',
  set_lifecycle: 'Set lifecycle',
  create_deal: 'New deal',
  update_deal: 'Edit deal',
  move_deal: 'Move deal',
  create_followup: 'New follow-up',
  complete_followup: 'Complete follow-up',
  snooze_followup: 'Snooze follow-up',
  log_activity: 'Log activity',
  start_plan: 'Start plan',
  stop_plan: 'Stop plan',
  create_quote: 'New quote',
  update_quote: 'Edit quote',
  merge_contacts: 'Merge contacts',
  draft_rule: 'Draft a rule',
  draft_view: 'Draft a view',
};

export function toolLabel(name: string): string {
  return Object.hasOwn(toolLabels, name) ? toolLabels[name] : name.replace(/_/g, ' ');
}

const statusLabels: Record<string, string> = {
  executed: 'Done',
  rejected: 'Skipped',
  failed: 'Failed',
  undone: 'Undone',
  approved: 'Running',
};

export function actionStatusLabel(status: string): string {
  return Object.hasOwn(statusLabels, status) ? statusLabels[status] : status;
}

const usd = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', minimumFractionDigits: 2, maximumFractionDigits: 2 });

/** Spending in millionths of a dollar, always shown in dollars. */
export function formatSpend(micros: number): string {
  if (micros > 0 && micros < 10_000) return `$0.${String(Math.round(micros / 1000)).padStart(3, '0')}`;
  return usd.format(micros / 1_000_000);
}

/** A member name as a label: underscores as spaces, capital first letter. */
export function humanKey(key: string): string {
  const s = key.replace(/_/g, ' ');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// ---- conversation groups ----

export interface ChipData {
  key: string;
  name: string;
  args: unknown;
  status: string;
  note: string | null;
  result: string | null;
  isError: boolean;
}

export type GroupPart = { kind: 'text'; key: string; text: string } | { kind: 'tools'; key: string; chips: ChipData[] } | { kind: 'actions'; key: string; actions: AiAction[] };

export interface MessageGroup {
  key: string;
  question: string | null;
  parts: GroupPart[];
}

const parseJson = (text: string): unknown => {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
};

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** The note a finished call's result gives its chip. */
export function chipNote(content: string | null | undefined, isError: boolean): string | null {
  if (content === null || content === undefined || isError) return null;
  const v = parseJson(content);
  if (!isObject(v)) return null;
  if (typeof v.total === 'number') return v.total === 1 ? '1 result' : `${v.total} results`;
  if ('item' in v) return '1 record';
  if (v.status === 'proposed') return typeof v.summary === 'string' && v.summary !== '' ? v.summary : 'proposed';
  return null;
}

/** Question-and-answer groups of a thread's stored messages, with their chips and cards. */
export function groupConversation(messages: StoredMsg[], actions: AiAction[]): MessageGroup[] {
  const results = new Map<string, { content: string; isError: boolean }>();
  for (const m of messages) {
    if (m.role !== 'tool') continue;
    for (const r of m.results ?? []) results.set(r.call_id, { content: r.content, isError: r.is_error });
  }
  const byMessage = new Map<number, AiAction[]>();
  for (const a of actions) {
    if (a.messageId === null || a.messageId === undefined) continue;
    const list = byMessage.get(a.messageId);
    if (list) list.push(a);
    else byMessage.set(a.messageId, [a]);
  }
  const groups: MessageGroup[] = [];
  for (const m of messages) {
    if (m.role === 'user') {
      groups.push({ key: `g${m.id}`, question: m.text ?? '', parts: [] });
      continue;
    }
    if (m.role !== 'assistant') continue;
    let g = groups[groups.length - 1];
    if (!g) groups.push((g = { key: `g${m.id}`, question: null, parts: [] }));
    if (m.text && m.text.trim() !== '') g.parts.push({ kind: 'text', key: `t${m.id}`, text: m.text });
    const own = byMessage.get(m.id) ?? [];
    const actionTools = new Set(own.map((a) => a.tool));
    const chips: ChipData[] = (m.calls ?? [])
      .filter((c) => !actionTools.has(c.name))
      .map((c) => {
        const r = results.get(c.id);
        return {
          key: c.id,
          name: c.name,
          args: c.args,
          status: 'done',
          note: chipNote(r?.content, r?.isError ?? false),
          result: r?.content ?? null,
          isError: r?.isError ?? false,
        };
      });
    if (chips.length > 0) g.parts.push({ kind: 'tools', key: `c${m.id}`, chips });
    if (own.length > 0) g.parts.push({ kind: 'actions', key: `a${m.id}`, actions: own });
  }
  return groups;
}

// ---- tool chip details ----

const valueText = (v: unknown) => (typeof v === 'string' ? v : JSON.stringify(v));

/** A call's arguments as one line of "Key: value" pairs; empty when there are none. */
export function argsLine(args: unknown): string {
  if (!isObject(args)) return '';
  return Object.entries(args)
    .map(([k, v]) => `${humanKey(k)}: ${valueText(v)}`)
    .join(' · ');
}

/** The names a result lists: at most 12 and how many more. */
export function lookedAt(result: string | null | undefined): { names: string[]; more: number } {
  const v = result ? parseJson(result) : undefined;
  if (!isObject(v)) return { names: [], more: 0 };
  const items = Array.isArray(v.items) ? v.items : 'item' in v && v.item !== undefined ? [v.item] : [];
  const names: string[] = [];
  for (const it of items) {
    if (!isObject(it)) continue;
    const key = ['name', 'title', 'note', 'label', 'id'].find((k) => it[k] !== undefined && it[k] !== null);
    const name = key === undefined ? '' : valueText(it[key]);
    if (name !== '') names.push(name);
  }
  return { names: names.slice(0, 12), more: Math.max(0, names.length - 12) };
}

export function lookedAtText(result: string | null | undefined): string | null {
  const { names, more } = lookedAt(result);
  if (names.length === 0) return null;
  return `Looked at: ${names.join(', ')}${more > 0 ? ` and ${more} more` : ''}`;
}

// ---- action card rows ----

export type PreviewRow =
  { kind: 'change'; key: string; label: string; before: string; after: string } | { kind: 'value'; key: string; label: string; value: string; avatar: 'person' | 'company' | null };

/** A preview value as text: "—" for nothing, text unchanged, plain lists joined. */
export function previewValue(v: unknown): string {
  if (v === null || v === undefined || v === '') return '—';
  if (typeof v === 'string') return v;
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  if (Array.isArray(v)) {
    if (v.length === 0) return '—';
    if (v.every((x) => x === null || ['string', 'number', 'boolean'].includes(typeof x))) return v.map((x) => String(x)).join(', ');
  }
  return JSON.stringify(v);
}

const empty = (v: unknown) => v === null || v === undefined || v === '' || (Array.isArray(v) && v.length === 0);
const avatarKeys: Record<string, 'person' | 'company'> = { contact: 'person', keep: 'person', merge: 'person', company: 'company' };

/**
 * The rows of a proposal's preview: with `before` and `after`, only the changed members; a
 * preview of only `after` (a new record) lists that record's members; else the preview's own.
 */
export function previewRows(preview: unknown): PreviewRow[] {
  if (!isObject(preview)) return [];
  const { before, after } = preview;
  if (isObject(before) && isObject(after)) {
    return Object.entries(after)
      .filter(([k, v]) => JSON.stringify(v) !== JSON.stringify(before[k]))
      .map(([k, v]) => ({ kind: 'change', key: k, label: humanKey(k), before: previewValue(before[k]), after: previewValue(v) }));
  }
  const source = isObject(after) && before === undefined && Object.keys(preview).length === 1 ? after : preview;
  return Object.entries(source)
    .filter(([, v]) => !empty(v))
    .map(([k, v]) => ({
      kind: 'value',
      key: k,
      label: humanKey(k),
      value: previewValue(v),
      avatar: typeof v === 'string' && Object.hasOwn(avatarKeys, k) ? avatarKeys[k] : null,
    }));
}

export interface EditableArg {
  name: string;
  label: string;
  value: string;
  numeric: boolean;
  multiline: boolean;
}

/** The arguments an edit form offers: text or numbers whose name is not an id. */
export function editableArgs(args: unknown): EditableArg[] {
  if (!isObject(args)) return [];
  return Object.entries(args)
    .filter(([k, v]) => !k.endsWith('id') && !k.endsWith('_ids') && (typeof v === 'string' || typeof v === 'number'))
    .map(([k, v]) => {
      const value = String(v);
      return {
        name: k,
        label: humanKey(k),
        value,
        numeric: typeof v === 'number',
        multiline: value.length > 60 || k === 'body' || k === 'note' || k === 'notes',
      };
    });
}

/**
 * The arguments with the form's texts in place. A number field that does not read as a number
 * is sent as typed, so the backend refuses it rather than a value being lost.
 */
export function editedArgs(args: unknown, fields: Record<string, string>, editable: EditableArg[]): Record<string, unknown> {
  const out: Record<string, unknown> = isObject(args) ? { ...args } : {};
  for (const e of editable) {
    const text = fields[e.name] ?? e.value;
    if (!e.numeric) out[e.name] = text;
    else {
      const n = text.trim() === '' ? NaN : Number(text);
      out[e.name] = Number.isFinite(n) ? n : text;
    }
  }
  return out;
}
