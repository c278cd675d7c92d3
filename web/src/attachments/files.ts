import { sandboxedPdfPreview } from '../platform';
import type { Attachment } from '../api/types';
export type { Attachment };

// Pure readings of the attachments panel: sizes, warnings, which files preview in the page.

/** The backend's large-file threshold: stored all the same, but named to the user. */
export const largeFileBytes = 104_857_600;

const KiB = 1024;
const MiB = 1024 * 1024;

/** "1023 B", "2 KB" (kibibytes), "1.0 MB" below 10 MiB, "10 MB" from there on. */
export function formatSize(bytes: number): string {
  if (bytes < KiB) return `${bytes} B`;
  if (bytes < MiB) return `${Math.round(bytes / KiB)} KB`;
  const mb = bytes / MiB;
  return mb < 10 ? `${mb.toFixed(1)} MB` : `${Math.round(mb)} MB`;
}

/** "a.bin is over 100 MB" or "a.bin, b.iso are over 100 MB". */
export function largeTitle(names: string[]): string {
  return names.length === 1 ? `${names[0]} is over 100 MB` : `${names.join(', ')} are over 100 MB`;
}

/**
 * How a file previews inside the page, by its recorded type: images in an `<img>`, PDFs in a
 * sandboxed frame where the viewer shows those (`pdfInFrame`); nothing else is ever loaded into
 * the page.
 */
export function previewKind(mime: string | null | undefined, pdfInFrame = sandboxedPdfPreview): 'image' | 'pdf' | null {
  if (!mime) return null;
  if (mime.startsWith('image/')) return 'image';
  if (mime === 'application/pdf' && pdfInFrame) return 'pdf';
  return null;
}

/** The icon group of a row. */
export function iconKind(mime: string | null | undefined): 'image' | 'document' | 'other' {
  if (mime?.startsWith('image/')) return 'image';
  if (mime === 'application/pdf' || mime?.startsWith('text/')) return 'document';
  return 'other';
}

/** The shown name of a path: its last segment. */
export function baseName(path: string): string {
  const parts = path.split('/').filter(Boolean);
  return parts.at(-1) ?? path;
}

/** A rename to commit: the trimmed text when it is non-empty and differs, else null. */
export function renameTo(text: string, old: string): string | null {
  const t = text.trim();
  return t && t !== old ? t : null;
}
