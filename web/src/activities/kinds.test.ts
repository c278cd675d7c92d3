import { expect, it } from 'vitest';
import { composerPlaceholder, logInput } from './kinds';

it('sends the trimmed body only when there is one, and a direction only for calls and e-mails', () => {
  expect(logInput({ contactId: 4 }, 'call', '   ', 'in')).toEqual({ contactId: 4, dealId: null, kind: 'call', direction: 'in' });
  expect(logInput({ dealId: 9 }, 'note', '  hello\n ', 'in')).toEqual({ contactId: null, dealId: 9, kind: 'note', body: 'hello', direction: null });
  expect(logInput({ dealId: 9 }, 'meeting', 'x', 'in').direction).toBeNull();
  expect(logInput({ dealId: 9 }, 'email', '', 'out').direction).toBe('out');
  expect(composerPlaceholder('call')).toBe('What happened on the call? (optional)');
  expect(composerPlaceholder('note')).toBe('Write a note');
});
