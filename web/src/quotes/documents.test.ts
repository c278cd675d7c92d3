import { describe, expect, it } from 'vitest';
import { emailQuote, exportQuotePdf, type DocDeps, type EmailAnswer } from './documents';

function deps(native: boolean, save: string | null) {
  const log: unknown[][] = [];
  const d: DocDeps = {
    native,
    pickSavePath: async (o) => (log.push(['pick', o]), save),
    renderPdf: async (id, path, letter) => (log.push(['render', id, path, letter]), { path }),
    quoteHtml: async (id, letter, style) => (log.push(['html', id, letter, style]), '<html></html>'),
    print: (_html, title) => void log.push(['print', title]),
    busy: (t) => void log.push(['busy', t]),
  };
  return { d, log };
}

describe('exporting a quote', () => {
  it('proposes a file name without the prefix separators on the desktop, then renders there', async () => {
    const { d, log } = deps(true, '/tmp/out/A-B-0001.pdf');
    expect(await exportQuotePdf({ id: 7, number: 'A/B:0001' }, true, 'modern', d)).toEqual({ kind: 'saved', path: '/tmp/out/A-B-0001.pdf' });
    expect(log).toEqual([
      ['pick', { defaultPath: 'A-B-0001.pdf', filters: [{ name: 'PDF', extensions: ['pdf'] }] }],
      ['busy', 'Making the PDF…'],
      ['render', 7, '/tmp/out/A-B-0001.pdf', true],
    ]);
  });

  it('does nothing when the save dialog is cancelled, and prints the page in a browser', async () => {
    const cancelled = deps(true, null);
    expect(await exportQuotePdf({ id: 7, number: 'Q-1' }, false, 'ledger', cancelled.d)).toBeNull();
    expect(cancelled.log.map((e) => e[0])).toEqual(['pick']);
    const browser = deps(false, null);
    expect(await exportQuotePdf({ id: 7, number: 'Q-1' }, false, 'classic', browser.d)).toEqual({ kind: 'printed' });
    expect(browser.log).toEqual([
      ['html', 7, false, 'classic'],
      ['print', 'Q-1'],
    ]);
  });
});

describe('mailing a quote', () => {
  const answer = (how: string): EmailAnswer => ({ how, path: '/d/Quotes/Q-1.pdf', to: 'ann@example.com', subject: 'Quote Q-1', body: 'Hi Ann,\n\nSee it.\n' });
  it('opens a plain draft and shows the file only when the mail program could not attach it', async () => {
    for (const how of ['mail', 'fallback']) {
      const log: string[] = [];
      const r = await emailQuote(1, true, {
        email: async () => answer(how),
        openUrl: async (u) => void log.push(u),
        revealPath: async (p) => void log.push(p),
      });
      expect(r).toBe(how);
      expect(log).toEqual(how === 'mail' ? [] : ['mailto:ann@example.com?subject=Quote%20Q-1&body=Hi%20Ann%2C%0D%0A%0D%0ASee%20it.%0D%0A', '/d/Quotes/Q-1.pdf']);
    }
  });
});
