// The streamed answer both assistant benchmark pages are fed: `n` pieces of about six characters
// cut from an answer with paragraphs, lists, headings, bold words and citations, sent at
// `perSecond` from timer tasks, as events arrive.

const answer = [
  'Here is what I found about the accounts you asked for, with the open deals first.',
  '',
  '## Open deals',
  '- **Acme Corp** [[company:3]] has two proposals waiting since last week',
  '- Ann Lee [[contact:5]] asked for a revised quote on the support plan',
  '  and wants it before Friday',
  '- Big Deal [[deal:9]] moved to negotiation; see https://example.com/notes for the call',
  '',
  '1. Call Ann about the quote',
  '2. Send `update_deal` with the new value',
  '3. Book the follow-up [[followup:4]]',
  '',
  'Everything else looks quiet. The pipeline grew by a few percent this month, mostly from renewals.',
  '',
].join('\n');

export function streamDeltas(n: number): string[] {
  const out: string[] = [];
  let at = 0;
  while (out.length < n) {
    const piece = answer.slice(at % answer.length, (at % answer.length) + 6);
    out.push(piece.length === 6 ? piece : piece + answer.slice(0, 6 - piece.length));
    at += 6;
  }
  return out;
}

/** Sends the pieces at the given rate; resolves after the last one. */
export function feed(pieces: string[], perSecond: number, send: (text: string) => void): Promise<void> {
  return new Promise((done) => {
    const t0 = performance.now();
    let sent = 0;
    const tick = () => {
      const due = Math.min(pieces.length, Math.floor(((performance.now() - t0) * perSecond) / 1000));
      while (sent < due) send(pieces[sent++]);
      if (sent < pieces.length) setTimeout(tick, 0);
      else done();
    };
    setTimeout(tick, 0);
  });
}
