// The coloured initials of a person or company.

/** 1 to 6: which of the six avatar palettes a name gets. */
export function avatarColorIndex(name: string): number {
  const s = name.trim().toLowerCase();
  let h = 0;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 31) + s.charCodeAt(i)) | 0;
  return (Math.abs(h) % 6) + 1;
}

/** "(Sales) Anna [x] Berg" → "AB", "Zoe" → "ZO", "" → "?"; whole code points, upper-cased. */
export function initials(name: string): string {
  const words = name
    .replace(/\([^)]*\)|\[[^\]]*\]/g, ' ')
    .trim()
    .split(/\s+/)
    .map((w) => w.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter(Boolean);
  if (words.length === 0) return '?';
  const chars = (w: string) => Array.from(w);
  const out = words.length === 1 ? chars(words[0]).slice(0, 2).join('') : chars(words[0])[0] + chars(words[words.length - 1])[0];
  return out.toUpperCase();
}
