import type { Id } from '../api/types';
import { appStore, type AppData } from '../store/appStore';
import type { RecordContext } from './types';

// The record the current route shows, as the assistant takes it: the deal of the query key
// `deal`, else the contact or company of the path, each only when the store has it.

const idOf = (t: string | null | undefined): Id | null => {
  const n = Number(t);
  return t && Number.isInteger(n) && n > 0 ? n : null;
};

export function recordContextOf(pathname: string, search: string, s: AppData = appStore.getState()): RecordContext | null {
  const dealId = idOf(new URLSearchParams(search).get('deal'));
  const deal = dealId === null ? undefined : s.deals.get(dealId);
  if (deal) return { entity: 'deal', id: deal.id, name: deal.title };
  const contactId = idOf(/^\/contacts\/(\d+)$/.exec(pathname)?.[1]);
  const at = contactId === null ? undefined : s.contactIndex.get(contactId);
  const contact = at === undefined ? undefined : s.contacts[at];
  if (contact) return { entity: 'contact', id: contact.id, name: contact.name };
  const companyId = idOf(/^\/companies\/(\d+)$/.exec(pathname)?.[1]);
  const company = companyId === null ? undefined : s.companies.get(companyId);
  if (company) return { entity: 'company', id: company.id, name: company.name };
  return null;
}

/** The context of the page's own hash route. */
export function currentRecordContext(): RecordContext | null {
  const hash = location.hash.replace(/^#/, '');
  const q = hash.indexOf('?');
  return recordContextOf(q === -1 ? hash : hash.slice(0, q), q === -1 ? '' : hash.slice(q));
}
