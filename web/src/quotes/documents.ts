import { mailtoUrl } from '../backend/external';
import type { FileFilter } from '../backend/transport';
import { pdfFileName } from './quoteMath';
import type { EmailAnswer } from '../api/types';
export type { EmailAnswer };

// Exporting a quote to PDF and mailing it: the steps apart from the screen, over what the
// caller hands in, so the desktop path can be checked without a desktop.

export interface DocDeps {
  native: boolean;
  pickSavePath(opts: { defaultPath: string; filters: FileFilter[] }): Promise<string | null>;
  renderPdf(id: number, path: string, letter: boolean): Promise<{ path: string }>;
  quoteHtml(id: number, letter: boolean, style: string): Promise<string>;
  print(html: string, title: string): void;
  /** Called once the work starts (after the save dialog, for the desktop). */
  busy(text: string): void;
}

export type ExportResult = { kind: 'saved'; path: string } | { kind: 'printed' } | null;

export async function exportQuotePdf(q: { id: number; number: string }, letter: boolean, style: string, deps: DocDeps): Promise<ExportResult> {
  if (!deps.native) {
    deps.print(await deps.quoteHtml(q.id, letter, style), q.number);
    return { kind: 'printed' };
  }
  const path = await deps.pickSavePath({ defaultPath: pdfFileName(q.number), filters: [{ name: 'PDF', extensions: ['pdf'] }] });
  if (!path) return null;
  deps.busy('Making the PDF…');
  const r = await deps.renderPdf(q.id, path, letter);
  return { kind: 'saved', path: r.path };
}

export interface MailDeps {
  email(id: number, letter: boolean): Promise<EmailAnswer>;
  openUrl(url: string): Promise<void>;
  revealPath(path: string): Promise<void>;
}

/** Mails the quote; when no draft could carry the file, opens a plain draft and shows the file. */
export async function emailQuote(id: number, letter: boolean, deps: MailDeps): Promise<'mail' | 'fallback'> {
  const r = await deps.email(id, letter);
  if (r.how === 'mail') return 'mail';
  await deps.openUrl(mailtoUrl(r.to ?? '', r.subject, r.body));
  if (r.path) await deps.revealPath(r.path);
  return 'fallback';
}

/** The last path part, for toasts. */
export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/**
 * Prints the quote page from the browser: a new window titled with the number whose print
 * dialog opens after 400 ms, else a hidden frame that prints after 300 ms and goes 1 s later.
 */
export function printQuotePage(html: string, title: string): void {
  const w = window.open('', '_blank');
  if (w) {
    w.document.open();
    w.document.write(html);
    w.document.close();
    w.document.title = title;
    setTimeout(() => w.print(), 400);
    return;
  }
  const frame = document.createElement('iframe');
  frame.setAttribute('aria-hidden', 'true');
  frame.style.cssText = 'position:fixed;width:0;height:0;border:0;visibility:hidden';
  document.body.appendChild(frame);
  const doc = frame.contentDocument;
  if (doc) {
    doc.open();
    doc.write(html);
    doc.close();
    doc.title = title;
  }
  setTimeout(() => {
    frame.contentWindow?.print();
    setTimeout(() => frame.remove(), 1000);
  }, 300);
}
