import { describe, expect, it } from 'vitest';
import type { Company, Pipeline, Plan, SavedView } from '../api/types';
import { appActions } from '../actions/registry';
import {
  actionTitle,
  firstMatching,
  idOrdered,
  matchActions,
  matchPipelines,
  matchPlans,
  matchViews,
  offersAsk,
  offersCompose,
  paletteContext,
  paletteQuery,
  viewLabel,
} from './match';

const pipeline = (id: number, name: string): Pipeline => ({ id, name, position: id, isDefault: id === 1, archivedAt: null });
const plan = (id: number, name: string): Plan => ({ id, name, description: null, mode: 'manual', steps: [], stageIds: [] });
const view = (id: number, entity: string, name: string): SavedView => ({ id, entity, name });

describe('records by id', () => {
  it('keeps one id-ordered array per map and stops at the fifth match', () => {
    const order = idOrdered<Company>();
    const map = new Map([9, 3, 7, 1, 5, 2, 8].map((id) => [id, { id, name: `Acme ${id}` } as Company]));
    const list = order(map);
    expect(list.map((c) => c.id)).toEqual([1, 2, 3, 5, 7, 8, 9]);
    expect(order(map)).toBe(list);
    expect(order(new Map(map))).not.toBe(list);
    let read = 0;
    const got = firstMatching(list, 'acme', (c) => (read++, c.name));
    expect(got.map((c) => c.id)).toEqual([1, 2, 3, 5, 7]);
    expect(read).toBe(5);
    expect(firstMatching(list, '', (c) => c.name)).toEqual([]);
  });
});

describe('groups', () => {
  it('offers pipelines only with two active ones', () => {
    const one = [pipeline(1, 'Sales')];
    const two = [pipeline(1, 'Sales'), pipeline(2, 'Renewals')];
    expect(matchPipelines(one, 'pip')).toEqual([]);
    expect(matchPipelines(two, 'pip').map((p) => p.name)).toEqual(['Sales', 'Renewals']);
    expect(matchPipelines(two, 'pipelines').map((p) => p.name)).toEqual(['Sales', 'Renewals']);
    expect(matchPipelines(two, 'renew').map((p) => p.name)).toEqual(['Renewals']);
    expect(matchPipelines(two, '')).toEqual([]);
  });

  it('narrows actions by every word', () => {
    const go = appActions.filter((a) => a.group === 'Go to').map((a) => a.id);
    expect(matchActions(appActions, 'go').map((a) => a.id)).toEqual(go);
    expect(matchActions(appActions, paletteQuery('  Go   SET ')).map((a) => a.id)).toEqual(['go.settings']);
    expect(matchActions(appActions, '')).toHaveLength(appActions.length);
    expect(matchActions(appActions, 'theme').map(actionTitle)).toEqual(['Toggle theme']);
    expect(actionTitle(appActions[0])).toBe('Go to Today');
  });

  it('offers compose and plans for the record on screen by their words', () => {
    const plans = [plan(1, 'Onboarding'), plan(2, 'Renewal call')];
    const names = (q: string) => matchPlans(plans, q).map((p) => p.id);
    expect([names('start'), names('start x'), names('pl'), names('plan'), names('renew'), names('x'), names('')]).toEqual([[1, 2], [1, 2], [1, 2], [1, 2], [2], [], []]);
    expect(['com', 'e', 'email me', 'compose', 'x', ''].map(offersCompose)).toEqual([true, true, true, true, false, false]);
  });

  it('lists views by name, by "view" and by their entity, at most 8', () => {
    const views = [view(1, 'contact', 'Customers'), view(2, 'deal', 'Big ones'), view(3, 'company', 'Partners')];
    const ids = (q: string) => matchViews(views, q).map((v) => v.id);
    expect([ids('cust'), ids('vi'), ids('views'), ids('deal'), ids('comp'), ids('zzz')]).toEqual([[1], [1, 2, 3], [1, 2, 3], [2], [3], []]);
    const many = Array.from({ length: 12 }, (_, i) => view(i + 1, 'contact', `V${i}`));
    expect(matchViews(many, 'view')).toHaveLength(8);
    expect(viewLabel(views[0])).toBe('Contacts ▸ Customers');
  });

  it('offers the question to the assistant from three characters, when it is on, in root mode', () => {
    expect([offersAsk('as', true, true), offersAsk(' as ', true, true), offersAsk('ask', true, true), offersAsk('ask', false, true), offersAsk('ask', true, false)]).toEqual([
      false,
      false,
      true,
      false,
      false,
    ]);
  });

  it('reads the record on screen from the route', () => {
    expect(paletteContext('/contacts/12', '')).toEqual({ contactId: 12, dealId: null });
    expect(paletteContext('/pipeline', '?deal=7')).toEqual({ contactId: null, dealId: 7 });
    expect(paletteContext('/contacts', '?deal=x')).toEqual({ contactId: null, dealId: null });
  });
});
