import { describe, expect, it } from 'vitest';
import { snippetBodyChange } from './snippets';

describe('snippet body on leaving', () => {
  it.each([
    ['Hello', '', null],
    ['Hello', '  \n ', null],
    ['Hello', 'Hello', null],
    ['Hello', 'Hello there', 'Hello there'],
  ])('%j typed as %j saves %j', (stored, typed, out) => {
    expect(snippetBodyChange(stored, typed)).toBe(out);
  });
});
