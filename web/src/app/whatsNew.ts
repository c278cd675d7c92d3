// The what's-new dialog: the changelog section of a version and whether to show it.

/** The "- " lines of the section headed "## <version>", without the prefix. */
export function changelogLines(changelog: string, version: string): string[] {
  const sections = changelog.split(/^## /m).slice(1);
  const section = sections.find((s) => s.trim().split(/\s+/)[0] === version);
  if (!section) return [];
  return section
    .split('\n')
    .filter((l) => l.startsWith('- '))
    .map((l) => l.slice(2));
}

export type WhatsNewStep = { kind: 'store' } | { kind: 'show'; lines: string[] } | { kind: 'nothing' };

/** First run stores the version quietly; a new version with changes opens the dialog. */
export function whatsNewStep(lastSeen: string | undefined, version: string, changelog: string): WhatsNewStep {
  if (!lastSeen) return { kind: 'store' };
  if (lastSeen === version) return { kind: 'nothing' };
  const lines = changelogLines(changelog, version);
  return lines.length > 0 ? { kind: 'show', lines } : { kind: 'nothing' };
}
