import type { Id } from '../api/types';

// The merge dialog's fields and default choices.

export type MergeEntity = 'contact' | 'company';
export type Choice = 'survivor' | 'loser';
export type MergeRecord = Record<string, unknown> & { id: Id; name?: unknown; updatedAt?: unknown };

export interface MergeField {
  key: string;
  label: string;
}

export const mergeFields: Record<MergeEntity, MergeField[]> = {
  contact: [
    { key: 'name', label: 'Name' },
    { key: 'email', label: 'Email' },
    { key: 'phone', label: 'Phone' },
    { key: 'title', label: 'Title' },
    { key: 'company_id', label: 'Company' },
    { key: 'notes', label: 'Notes' },
  ],
  company: [
    { key: 'name', label: 'Name' },
    { key: 'website', label: 'Website' },
    { key: 'notes', label: 'Notes' },
  ],
};

export const reasonLabels: Record<string, string> = {
  email: 'Same email',
  phone: 'Same phone',
  name: 'Same name',
  domain: 'Same website',
};

export const reasonLabel = (reason: string) => reasonLabels[reason] ?? reason;

/** A field's value as text; the company is read by name through `companyName`. */
export function fieldValue(rec: MergeRecord, key: string, companyName: (id: Id) => string | undefined): string {
  if (key === 'company_id') {
    const id = rec.companyId;
    return typeof id === 'number' ? (companyName(id) ?? '') : '';
  }
  const v = rec[key];
  return v === null || v === undefined ? '' : String(v);
}

const stamp = (r: MergeRecord) => (typeof r.updatedAt === 'number' ? r.updatedAt : 0);

/** Per field: the merged-in value where the kept one is empty, or where both differ and it is newer. */
export function defaultChoices(fields: MergeField[], kept: MergeRecord, other: MergeRecord, companyName: (id: Id) => string | undefined = () => undefined): Record<string, Choice> {
  const out: Record<string, Choice> = {};
  for (const f of fields) {
    const k = fieldValue(kept, f.key, companyName);
    const o = fieldValue(other, f.key, companyName);
    const take = (k === '' && o !== '') || (k !== '' && o !== '' && k !== o && stamp(other) > stamp(kept));
    out[f.key] = take ? 'loser' : 'survivor';
  }
  return out;
}

/** How many more rows "Show more" reveals each time, and how many show at first. */
export const firstPairs = 50;
export const morePairs = 100;
