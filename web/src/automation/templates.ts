import type { Id } from '../api/types';

export interface Template {
  id: Id | null;
  kind: string;
  name: string;
  subject: string | null;
  body: string;
  updatedAt: number;
}

const kindLabels: Record<string, string> = { email: 'Email', note: 'Note', message: 'Message' };
export const kindLabel = (kind: string) => kindLabels[kind] ?? kind;

export function newTemplate(): Template {
  return { id: null, kind: 'email', name: '', subject: '', body: 'Hi {first_name|there},\n\n\n\nBest,\n{my_name}', updatedAt: 0 };
}

export const templateReady = (t: Template) => t.name.trim() !== '' && t.body.trim() !== '';

/** What the preview renders: the subject only for e-mail templates. */
export function previewArgs(t: Template, contactId: Id | null): { body: string; subject: string | null; contactId: Id | null } {
  return { body: t.body, subject: t.kind === 'email' ? (t.subject ?? '') : null, contactId };
}
