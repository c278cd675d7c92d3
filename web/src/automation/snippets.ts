import type { Snippet } from '../compose/placeholders';

const collator = new Intl.Collator();

export function byShortcut(list: Snippet[]): Snippet[] {
  return list.slice().sort((a, b) => collator.compare(a.shortcut, b.shortcut));
}

/** The body to save on leaving the field, or null: a blank or unchanged body saves nothing. */
export function snippetBodyChange(stored: string, typed: string): string | null {
  if (typed.trim() === '' || typed === stored) return null;
  return typed;
}
