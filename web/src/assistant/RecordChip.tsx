import { Building2, CalendarCheck, FileText, Handshake, User } from 'lucide-react';
import { useNavigate } from 'react-router';
import type { Id } from '../api/types';
import { Avatar } from '../records/Avatar';
import { useApp, type AppData } from '../store/appStore';
import type { CitedEntity } from './answer';

/** The name the store knows for a cited record: contact or company name, deal title, follow-up note. */
export function recordName(s: AppData, entity: string, id: Id): string | undefined {
  switch (entity) {
    case 'contact': {
      const i = s.contactIndex.get(id);
      const c = i === undefined ? undefined : s.contacts[i];
      return c && c.id === id ? c.name : undefined;
    }
    case 'company':
      return s.companies.get(id)?.name;
    case 'deal':
      return s.deals.get(id)?.title;
    case 'followup':
      return s.followups.get(id)?.note ?? undefined;
    default:
      return undefined;
  }
}

/** Where a citation leads; a quote leads nowhere. */
export function recordDestination(entity: string, id: Id): string | null {
  switch (entity) {
    case 'contact':
      return `/contacts/${id}`;
    case 'company':
      return `/companies/${id}`;
    case 'deal':
      return `/pipeline?deal=${id}`;
    case 'followup':
      return `/followups?focus=${id}`;
    default:
      return null;
  }
}

const icons = { contact: User, company: Building2, deal: Handshake, quote: FileText, followup: CalendarCheck };

export function RecordChip({ entity, id }: { entity: CitedEntity; id: Id }) {
  const name = useApp((s) => recordName(s, entity, id));
  const navigate = useNavigate();
  const label = name ? name : `${entity.charAt(0).toUpperCase()}${entity.slice(1)} ${id}`;
  const to = recordDestination(entity, id);
  const Icon = icons[entity];
  return (
    <button
      type="button"
      title={`Open ${label}`}
      disabled={to === null}
      onClick={() => to !== null && navigate(to)}
      className="mx-0.5 inline-flex max-w-full items-center gap-1 rounded-md border border-border bg-secondary px-1.5 py-px align-baseline text-[0.92em] font-medium leading-snug hover:bg-accent disabled:cursor-default disabled:opacity-60"
    >
      {name && (entity === 'contact' || entity === 'company') ? (
        <Avatar name={name} kind={entity === 'company' ? 'company' : 'person'} size="chip" />
      ) : (
        <Icon size={12} aria-hidden className="shrink-0 text-muted-foreground" />
      )}
      <span className="truncate">{label}</span>
    </button>
  );
}
