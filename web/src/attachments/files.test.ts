import { expect, it } from 'vitest';
import { baseName, formatSize, largeTitle, previewKind, renameTo } from './files';

it.each([
  [0, '0 B'],
  [1_023, '1023 B'],
  [1_024, '1 KB'],
  [2_048, '2 KB'],
  [1_048_575, '1024 KB'],
  [1_048_576, '1.0 MB'],
  [10_485_759, '10.0 MB'],
  [10_485_760, '10 MB'],
  [157_286_400, '150 MB'],
])('formatSize(%d) = %s', (n, want) => {
  expect(formatSize(n)).toBe(want);
});

it('previews only images, and PDFs where the viewer shows sandboxed frames, by the recorded type', () => {
  const types = ['image/png', 'image/svg+xml', 'application/pdf', 'text/html', 'text/plain', null];
  expect(types.map((t) => previewKind(t, true))).toEqual(['image', 'image', 'pdf', null, null, null]);
  expect(types.map((t) => previewKind(t, false))).toEqual(['image', 'image', null, null, null, null]);
});

it('names large files and reads paths and renames', () => {
  expect(largeTitle(['big.bin'])).toBe('big.bin is over 100 MB');
  expect(largeTitle(['a.iso', 'b.iso'])).toBe('a.iso, b.iso are over 100 MB');
  expect(baseName('/home/me/notes.txt')).toBe('notes.txt');
  expect(renameTo('  new.txt ', 'old.txt')).toBe('new.txt');
  expect(renameTo(' old.txt', 'old.txt')).toBeNull();
  expect(renameTo('   ', 'old.txt')).toBeNull();
});
