// A settings section's anchor and its rows' hint text, shared by every feature's section.

/** A section's anchor: lower case, each run of other characters one hyphen, none at the ends. */
export function slug(title: string): string {
  return title
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, '-')
    .replace(/^-+|-+$/g, '');
}

/** A row's hint loses its final period, unless it holds more than one sentence. */
export function hintText(hint: string): string {
  if (/[.?!]\s/.test(hint)) return hint;
  return hint.endsWith('.') ? hint.slice(0, -1) : hint;
}
