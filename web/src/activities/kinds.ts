import { ArrowRightLeft, CheckCircle2, FileText, GitMerge, Mail, Phone, Route, StickyNote, Users, Workflow, Zap, type LucideIcon } from 'lucide-react';

// Activity kinds: their labels, icons and which the composer can log.

export interface KindInfo {
  label: string;
  icon: LucideIcon;
}

export const activityKinds: Record<string, KindInfo> = {
  note: { label: 'Note', icon: StickyNote },
  call: { label: 'Call', icon: Phone },
  email: { label: 'Email', icon: Mail },
  meeting: { label: 'Meeting', icon: Users },
  stage_change: { label: 'Stage change', icon: ArrowRightLeft },
  followup_done: { label: 'Follow-up done', icon: CheckCircle2 },
  plan: { label: 'Plan', icon: Route },
  merge: { label: 'Merge', icon: GitMerge },
  pipeline_change: { label: 'Pipeline change', icon: Workflow },
  quote: { label: 'Quote', icon: FileText },
  rule: { label: 'Rule', icon: Zap },
};

export type LogKind = 'note' | 'call' | 'email' | 'meeting';
export const logKinds: LogKind[] = ['note', 'call', 'email', 'meeting'];

export const isLogKind = (k: unknown): k is LogKind => typeof k === 'string' && (logKinds as string[]).includes(k);

/** Calls and e-mails have a direction. */
export const hasDirection = (k: LogKind) => k === 'call' || k === 'email';

export function kindLabel(kind: string): string {
  return activityKinds[kind]?.label ?? kind;
}

export function composerPlaceholder(kind: LogKind): string {
  return kind === 'note' ? 'Write a note' : `What happened on the ${kind}? (optional)`;
}

/** The `activity_add` input: the trimmed text only when there is some, a direction only where it applies. */
export function logInput(target: { contactId?: number | null; dealId?: number | null }, kind: LogKind, text: string, direction: 'in' | 'out') {
  const body = text.trim();
  return {
    contactId: target.contactId ?? null,
    dealId: target.dealId ?? null,
    kind,
    ...(body ? { body } : {}),
    direction: hasDirection(kind) ? direction : null,
  };
}
