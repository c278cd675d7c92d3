import { describe, expect, it } from 'vitest';
import { changelogLines, whatsNewStep } from './whatsNew';

describe("what's new", () => {
  const log = '# Changes\n\n## 1.1.0\n\n- Faster board\n- New reports\n\n## 1.0.5\n\nNothing listed\n\n## 1.0.0\n\n- First\n';
  it('reads the lines of a version’s section', () => {
    expect(changelogLines(log, '1.1.0')).toEqual(['Faster board', 'New reports']);
    expect(changelogLines(log, '1.0')).toEqual([]);
  });
  it.each([
    [undefined, '1.1.0', { kind: 'store' }],
    ['', '1.1.0', { kind: 'store' }],
    ['1.0.0', '1.1.0', { kind: 'show', lines: ['Faster board', 'New reports'] }],
    ['1.1.0', '1.1.0', { kind: 'nothing' }],
    ['1.0.0', '1.0.5', { kind: 'nothing' }],
    ['1.0.0', '2.0.0', { kind: 'nothing' }],
  ])('last seen %j, running %s', (last, version, want) => {
    expect(whatsNewStep(last, version, log)).toEqual(want);
  });
});
