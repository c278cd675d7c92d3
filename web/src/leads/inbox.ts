import type { ContactSummary, Id } from '../api/types';

// The leads inbox's rows: the backend's order, kept to contacts that are still leads, without
// the ids just acted on.

/** The rows to show, in `ids` order. */
export function inboxRows(ids: Id[], contact: (id: Id) => ContactSummary | undefined, acted: ReadonlySet<Id>): ContactSummary[] {
  const out: ContactSummary[] = [];
  for (const id of ids) {
    if (acted.has(id)) continue;
    const c = contact(id);
    if (c && c.lifecycle === 'lead') out.push(c);
  }
  return out;
}

/**
 * The acted-on ids a newer answer still holds; the others have left the inbox for good (or come
 * back through an undo), so they no longer hide anything. Unchanged sets keep their identity.
 */
export function pruneActed(acted: ReadonlySet<Id>, answer: Id[]): ReadonlySet<Id> {
  if (acted.size === 0) return acted;
  const held = new Set(answer);
  const kept = [...acted].filter((id) => held.has(id));
  return kept.length === acted.size ? acted : new Set(kept);
}
