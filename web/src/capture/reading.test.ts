import { describe, expect, it } from 'vitest';
import { readLine } from './QuickCapture';

const now = new Date(2026, 2, 4, 10, 0);

describe('the reading line', () => {
  it.each([
    [
      'note',
      '@[Anna Berg] called about the renewal',
      [
        ['For', 'Anna Berg', false],
        ['Note', 'called about the renewal', false],
      ],
    ],
    [
      'note',
      'called about the renewal',
      [
        ['For', 'Add @[Name] to choose a contact', true],
        ['Note', 'called about the renewal', false],
      ],
    ],
    [
      'deal',
      'Website 4.5k EUR @Acme',
      [
        ['Deal', 'Website', false],
        ['Value', '€4,500', false],
        ['Company', 'Acme', false],
      ],
    ],
    // No amount: no value pair; no currency: shown in dollars.
    ['deal', 'Brand refresh', [['Deal', 'Brand refresh', false]]],
    [
      'deal',
      'Audit 300',
      [
        ['Deal', 'Audit', false],
        ['Value', '$300', false],
      ],
    ],
    [
      'followup',
      'Call @Bo +90min',
      [
        ['Do', 'Call', false],
        ['When', 'Today, 11:30 AM', false],
        ['For', 'Bo', false],
      ],
    ],
  ] as const)('%s %j', (mode, line, want) => {
    expect(readLine(mode, line, now)).toEqual(want);
  });
});
