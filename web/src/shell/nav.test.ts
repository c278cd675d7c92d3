import { describe, expect, it } from 'vitest';
import type { SavedView } from '../api/types';
import { dueFollowups, entryActive, leadCount, leadSnoozes, leadsAt, pinnedViewActive, pinnedViews, screenKey, settingsTooltip, viewRoute } from './nav';
import { contact, followup } from '../store/testing';

describe('routes', () => {
  it.each([
    ['/', 'today'],
    ['/contacts', 'contacts'],
    ['/contacts/12', 'contacts'],
    ['/settings', 'settings'],
  ])('screen key of %s is %s', (path, key) => {
    expect(screenKey(path)).toBe(key);
  });

  it.each([
    ['/contacts', '', '/contacts', true],
    ['/contacts/12', '', '/contacts', true],
    ['/contactsx', '', '/contacts', false],
    ['/contacts', '?view=4', '/contacts', false],
  ])('entry active %s%s for %s: %s', (path, search, route, want) => {
    expect(entryActive(path, search, route)).toBe(want);
  });

  const view = (over: Partial<SavedView>): SavedView => ({ id: 4, entity: 'contact', name: 'V', pinned: true, filters: [], sort: [], position: 0, ...over });

  it.each([
    [view({}), '/contacts?view=4'],
    [view({ entity: 'company' }), '/companies?view=4'],
    [view({ entity: 'deal', layout: 'board' }), '/pipeline?view=4'],
    [view({ entity: 'deal', layout: 'table' }), '/deals?view=4'],
  ])('view route %#', (v, route) => {
    expect(viewRoute(v)).toBe(route);
  });

  it('pinned views: pinned with a filter or sort, by position; active by id and path', () => {
    const views = [
      view({ id: 1, position: 2, sort: [{ field: 'name', desc: false }] }),
      view({ id: 2, position: 1, filters: [{}] }),
      view({ id: 3, pinned: false, filters: [{}] }),
      view({ id: 5 }),
      view({ id: 6, entity: 'company', filters: [{}] }),
    ];
    expect(pinnedViews(views, 'contact').map((v) => v.id)).toEqual([2, 1]);
    expect(pinnedViewActive(views[1], '/contacts', '?view=2')).toBe(true);
    expect(pinnedViewActive(views[1], '/companies', '?view=2')).toBe(false);
  });

  it('the Follow-ups badge counts a follow-up due a second ago, not a done or a later one', () => {
    const now = 1000;
    expect(dueFollowups([followup(1, { dueAt: now - 1 }), followup(2, { dueAt: now - 5, doneAt: 3 }), followup(3, { dueAt: now + 1 })], now)).toBe(1);
  });

  it('the Leads badge counts what the inbox shows: leads not snoozed by an open follow-up still to come', () => {
    const now = 1000;
    const contacts = [1, 2, 3, 4, 5].map((id) => contact(id, `C${id}`, { lifecycle: 'lead' }));
    contacts.push(contact(6, 'Customer', { lifecycle: 'customer' }));
    const followups = [
      followup(1, { contactId: 1, dueAt: now + 60 }), // snoozed
      followup(2, { contactId: 2, dueAt: now - 60 }), // came due: back in the inbox
      followup(3, { contactId: 3, dueAt: now + 60, doneAt: now - 5 }), // done
      followup(4, { contactId: null, dealId: 9, dueAt: now + 60 }),
    ];
    expect(leadCount(contacts, followups, now)).toBe(4);
    expect(leadCount(contacts, [], now)).toBe(5);
  });

  it('the Leads badge counts from one index at any moment: a lead returns once its last open follow-up is due', () => {
    const contacts = [1, 2, 3].map((id) => contact(id, `C${id}`, { lifecycle: 'lead' }));
    const followups = [
      followup(1, { contactId: 1, dueAt: 100 }),
      followup(2, { contactId: 1, dueAt: 300 }), // the later one keeps lead 1 snoozed
      followup(3, { contactId: 2, dueAt: 200 }),
      followup(4, { contactId: 3, dueAt: 500, doneAt: 50 }),
    ];
    const snoozes = leadSnoozes(contacts, followups);
    for (const [now, want] of [
      [50, 1],
      [100, 1],
      [199, 1],
      [200, 2],
      [299, 2],
      [300, 3],
      [1000, 3],
    ]) {
      expect([now, leadsAt(snoozes, now)]).toEqual([now, want]);
      expect(leadCount(contacts, followups, now)).toBe(want);
    }
  });

  it.each([
    [{ contacts: 0, companies: 0 }, 'Settings (Ctrl+,)'],
    [{ contacts: 2, companies: 1 }, 'Settings · 3 possible duplicates'],
  ])('settings tooltip %j', (d, want) => {
    expect(settingsTooltip(d)).toBe(want);
  });
});
