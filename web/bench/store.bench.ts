import { bench, describe } from 'vitest';
import type { ContactSummary } from '../src/api/types';
import { applyBootstrap, storeActions } from '../src/store/appStore';
import type { Bootstrap } from '../src/api/types';

// One contact inserted into a name-sorted list of 100k, beside a plain splice at a known index
// (copying the list as the store does, so only finding the place and indexing differ).

const n = 100_000;
const contacts: ContactSummary[] = Array.from({ length: n }, (_, i) => ({
  id: i + 1,
  name: `Contact ${String(i).padStart(6, '0')}`,
  email: null,
  companyId: null,
  tagIds: [],
  lastContactedAt: null,
  createdAt: 1,
  lifecycle: 'lead',
  score: 0,
  source: null,
}));
applyBootstrap({ contacts } as unknown as Bootstrap);
let next = n + 1;

describe('insert one contact into 100k', () => {
  bench('upsertContact (bisection + index)', () => {
    storeActions.upsertContact({ ...contacts[0], id: next++, name: `Contact 050000x` });
  });
  bench('floor: slice + splice at a known index', () => {
    const copy = contacts.slice();
    copy.splice(50_000, 0, { ...contacts[0], id: next++ });
  });
});
