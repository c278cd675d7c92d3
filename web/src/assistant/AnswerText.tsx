import { memo, useMemo, type ReactNode } from 'react';
import type { Id } from '../api/types';
import { openExternal } from '../backend/external';
import { useApp } from '../store/appStore';
import { citationsIn, inlineTokens, parseBlocks, sameBlock, withoutOpenCitation, type Block, type CitedEntity, type Token } from './answer';
import { recordName, RecordChip } from './RecordChip';
import { ToolChip } from './ToolChip';
import { useAssistant } from './assistantStore';

// Answer text as elements. Model output only ever becomes text nodes, chips and buttons. Chips
// and links carry a plain title rather than a tooltip component: a long answer holds hundreds.

const SEP = '\u0001';

function LinkButton({ url }: { url: string }) {
  return (
    <button type="button" title={`Open ${url}`} onClick={() => void openExternal(url)} className="break-all text-left text-brand underline underline-offset-2 hover:opacity-80">
      {url}
    </button>
  );
}

function renderToken(t: Token, i: number): ReactNode {
  switch (t.kind) {
    case 'text':
      return t.text;
    case 'cite':
      return <RecordChip key={i} entity={t.entity} id={t.id} />;
    case 'bold':
      return t.raw.length > 4 ? (
        <span key={i} className="font-medium">
          {t.text}
        </span>
      ) : (
        t.raw
      );
    case 'code':
      return t.raw.length > 2 ? (
        <code key={i} className="rounded bg-muted px-1 py-px font-mono text-[0.9em]">
          {t.text}
        </code>
      ) : (
        t.raw
      );
    case 'url':
      return <LinkButton key={i} url={t.url} />;
  }
}

/** One line of answer text: citations as chips, bold, code and web addresses. */
export function InlineRichText({ text }: { text: string }) {
  const cites = useMemo(() => citationsIn(text), [text]);
  // The names of the cited records, as one text so the selector's answer compares by value.
  const names = useApp((s) => (cites.length === 0 ? '' : cites.map((c) => recordName(s, c.entity, c.id) ?? '').join(SEP)));
  const nodes = useMemo(() => {
    const known = new Map<string, string>();
    const list = names.split(SEP);
    cites.forEach((c, i) => {
      if (list[i]) known.set(`${c.entity}:${c.id}`, list[i]);
    });
    const nameOf = (entity: CitedEntity, id: number) => (entity === 'contact' || entity === 'company' || entity === 'deal' ? known.get(`${entity}:${id}`) : undefined);
    return inlineTokens(text, nameOf).map(renderToken);
  }, [text, cites, names]);
  return <>{nodes}</>;
}

/** One block, rendered again only when its own content changes. */
const BlockView = memo(
  function BlockView({ block }: { block: Block }) {
    switch (block.kind) {
      case 'heading':
        return (
          <h4 className="mt-3 mb-1 font-semibold first:mt-0">
            <InlineRichText text={block.text} />
          </h4>
        );
      case 'paragraph':
        return (
          <p className="my-1.5 first:mt-0 last:mb-0">
            <InlineRichText text={block.text} />
          </p>
        );
      case 'list': {
        const items = block.items.map((item, i) => (
          <li key={i}>
            <InlineRichText text={item} />
          </li>
        ));
        return block.ordered ? <ol className="my-1.5 list-decimal space-y-0.5 pl-5">{items}</ol> : <ul className="my-1.5 list-disc space-y-0.5 pl-5">{items}</ul>;
      }
    }
  },
  (a, b) => sameBlock(a.block, b.block),
);

/** An answer's text as headings, paragraphs and lists. */
export function AnswerText({ text }: { text: string }) {
  const blocks = useMemo(() => parseBlocks(text), [text]);
  return (
    <div className="select-text text-sm leading-relaxed">
      {blocks.map((b, i) => (
        <BlockView key={i} block={b} />
      ))}
    </div>
  );
}

/** The answer streaming into a thread right now: its text and its tool chips. */
export function LiveAnswer({ threadId }: { threadId: Id }) {
  const entry = useAssistant((s) => s.live.get(threadId));
  if (!entry) return null;
  return (
    <div className="space-y-2" data-live-answer={threadId}>
      {entry.text !== '' && <AnswerText text={withoutOpenCitation(entry.text)} />}
      {entry.tools.length > 0 && (
        <div className="flex flex-wrap gap-1.5">
          {entry.tools.map((t, i) => (
            <ToolChip key={t.callId ?? `${t.name}:${i}`} name={t.name} args={t.args} status={t.status} note={t.note} />
          ))}
        </div>
      )}
    </div>
  );
}
