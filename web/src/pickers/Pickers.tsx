import { useMemo, useState, type ReactNode } from 'react';
import { Command } from 'cmdk';
import { Popover } from 'radix-ui';
import { AnimatePresence, motion } from 'motion/react';
import { Check, Plus, Tag as TagIcon, X } from 'lucide-react';
import { api } from '../api/client';
import type { Id } from '../api/types';
import { createCompany, createTag } from '../actions/records';
import { nameCollator, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { useLatest } from '../records/useLatest';

// The searchable pickers every form uses: a popover over a cmdk list.

const triggerClass =
  'inline-flex h-8 max-w-full items-center gap-1.5 truncate rounded-md border border-border bg-background px-2.5 text-left outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring';
const itemClass = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[selected=true]:bg-accent';
const inputClass = 'h-9 w-full border-b border-border bg-transparent px-3 text-sm outline-none';

function Panel({ open, onOpenChange, trigger, children }: { open: boolean; onOpenChange: (o: boolean) => void; trigger: ReactNode; children: ReactNode }) {
  return (
    <Popover.Root open={open} onOpenChange={onOpenChange}>
      <Popover.Trigger asChild>{trigger}</Popover.Trigger>
      <Popover.Portal>
        <Popover.Content align="start" sideOffset={4} className="z-50 w-72 overflow-hidden rounded-lg border border-border bg-popover text-foreground shadow-lg">
          {children}
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

const Tick = ({ on }: { on: boolean }) => <Check size={14} className={cn('shrink-0', on ? 'opacity-100' : 'opacity-0')} aria-hidden />;

/** Picks a contact: recent ones with an empty query, else the backend's matches. */
// Open state and typed text of a single-choice picker: closing clears the text, picking closes.
function useSinglePicker(onChange: (id: Id | null) => void) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const onOpenChange = (o: boolean) => {
    setOpen(o);
    if (!o) setQuery('');
  };
  const pick = (id: Id | null) => {
    onOpenChange(false);
    onChange(id);
  };
  return { open, query, setQuery, onOpenChange, pick };
}

export function ContactPicker({ value, onChange, placeholder = 'No contact' }: { value: Id | null; onChange: (id: Id | null) => void; placeholder?: string }) {
  const { open, query, setQuery, onOpenChange, pick } = useSinglePicker(onChange);
  const contacts = useApp((s) => s.contacts);
  const index = useApp((s) => s.contactIndex);
  const recent = useApp((s) => s.recent);
  const chosen = value == null ? undefined : contacts[index.get(value) ?? -1];
  const q = query.trim();

  // A failed search keeps the previous hits.
  const found = useLatest(q ? async () => (await api.contactsSearch({ query: q, limit: 30 }))?.ids ?? [] : null, [q], { onError: () => {} });

  const rows = (q ? (found ?? []) : recent.filter((r) => r.kind === 'contact').map((r) => r.id)).map((id) => contacts[index.get(id) ?? -1]).filter((c) => c !== undefined);
  const name = chosen?.name ?? placeholder;
  return (
    <Panel
      open={open}
      onOpenChange={onOpenChange}
      trigger={
        <button type="button" aria-label={`Contact: ${name}`} className={cn(triggerClass, !chosen && 'text-muted-foreground')}>
          {name}
        </button>
      }
    >
      <Command shouldFilter={false} label="Contacts">
        <Command.Input value={query} onValueChange={setQuery} placeholder="Search contacts" aria-label="Search contacts" className={inputClass} />
        <Command.List className="max-h-72 overflow-y-auto p-1">
          <Command.Empty className="px-2 py-3 text-center text-sm text-muted-foreground">{q ? 'No contacts match' : 'Type to search contacts'}</Command.Empty>
          {chosen && (
            <Command.Item value="none" onSelect={() => pick(null)} className={cn(itemClass, 'text-muted-foreground')}>
              <Tick on={false} />
              No contact
            </Command.Item>
          )}
          {rows.map((c) => (
            <Command.Item key={c.id} value={`contact-${c.id}`} onSelect={() => pick(c.id)} className={itemClass}>
              <Tick on={c.id === value} />
              <span className="truncate">{c.name}</span>
              {c.email && <span className="ml-auto truncate text-xs text-muted-foreground">{c.email}</span>}
            </Command.Item>
          ))}
        </Command.List>
      </Command>
    </Panel>
  );
}

/** Picks a company by name, creating it from the typed text when none has that name. */
export function CompanyPicker({
  value,
  onChange,
  placeholder = 'No company',
  label = 'Company',
}: {
  value: Id | null;
  onChange: (id: Id | null) => void;
  placeholder?: string;
  label?: string;
}) {
  const { open, query, setQuery, onOpenChange, pick } = useSinglePicker(onChange);
  const companies = useApp((s) => s.companies);
  // Sorted once per change of the map, not per keystroke.
  const sorted = useMemo(() => [...companies.values()].sort((a, b) => nameCollator.compare(a.name, b.name)), [companies]);
  const q = query.trim();
  const lower = q.toLowerCase();
  const rows = useMemo(() => {
    const out = [];
    for (const c of sorted) {
      if (!lower || c.name.toLowerCase().includes(lower)) out.push(c);
      if (out.length === 100) break;
    }
    return out;
  }, [sorted, lower]);
  const exact = lower !== '' && sorted.some((c) => c.name.toLowerCase() === lower);
  const chosen = value == null ? undefined : companies.get(value);
  const name = chosen?.name ?? placeholder;
  return (
    <Panel
      open={open}
      onOpenChange={onOpenChange}
      trigger={
        <button type="button" aria-label={`${label}: ${name}`} className={cn(triggerClass, !chosen && 'text-muted-foreground')}>
          {name}
        </button>
      }
    >
      <Command shouldFilter={false} label="Companies">
        <Command.Input value={query} onValueChange={setQuery} placeholder="Find or create a company" aria-label="Find or create a company" className={inputClass} />
        <Command.List className="max-h-72 overflow-y-auto p-1">
          <Command.Empty className="px-2 py-3 text-center text-sm text-muted-foreground">No companies match</Command.Empty>
          {chosen && (
            <Command.Item value="none" onSelect={() => pick(null)} className={cn(itemClass, 'text-muted-foreground')}>
              <Tick on={false} />
              No company
            </Command.Item>
          )}
          {rows.map((c) => (
            <Command.Item key={c.id} value={`company-${c.id}`} onSelect={() => pick(c.id)} className={itemClass}>
              <Tick on={c.id === value} />
              <span className="truncate">{c.name}</span>
            </Command.Item>
          ))}
          {q && !exact && (
            <Command.Item
              value="create"
              onSelect={async () => {
                const c = await createCompany({ name: q });
                if (c) pick(c.id);
              }}
              className={itemClass}
            >
              <Plus size={14} aria-hidden />
              {`Create “${q}”`}
            </Command.Item>
          )}
        </Command.List>
      </Command>
    </Panel>
  );
}

/** The chosen tags as chips, and a popover that toggles or creates tags. */
export function TagPicker({ value, onChange }: { value: Id[]; onChange: (ids: Id[]) => void }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const tags = useApp((s) => s.tags);
  const sorted = useMemo(() => [...tags.values()].sort((a, b) => nameCollator.compare(a.name, b.name)), [tags]);
  const name = query.trim().replace(/^#/, '').trim();
  const exists = name !== '' && sorted.some((t) => t.name.toLowerCase() === name.toLowerCase());
  const chosen = value.map((id) => tags.get(id)).filter((t) => t !== undefined);
  const toggle = (id: Id) => onChange(value.includes(id) ? value.filter((x) => x !== id) : [...value, id]);
  return (
    <div className="flex flex-wrap items-center gap-1.5">
      <AnimatePresence initial={false}>
        {chosen.map((t) => (
          <motion.span
            key={t.id}
            layout
            initial={{ opacity: 0, scale: 0.9 }}
            animate={{ opacity: 1, scale: 1 }}
            exit={{ opacity: 0, scale: 0.9 }}
            className="inline-flex items-center gap-1 rounded-full bg-accent py-0.5 pl-2 pr-1 text-xs"
          >
            {t.name}
            <button type="button" aria-label={`Remove ${t.name}`} className="rounded-full p-0.5 hover:bg-background" onClick={() => onChange(value.filter((x) => x !== t.id))}>
              <X size={11} />
            </button>
          </motion.span>
        ))}
      </AnimatePresence>
      <Panel
        open={open}
        onOpenChange={(o) => {
          setOpen(o);
          if (!o) setQuery('');
        }}
        trigger={
          <Button variant="ghost" size="sm">
            <TagIcon size={13} aria-hidden />
            Tag
          </Button>
        }
      >
        <Command label="Tags">
          <Command.Input value={query} onValueChange={setQuery} placeholder="Find or create a tag" aria-label="Find or create a tag" className={inputClass} />
          <Command.List className="max-h-72 overflow-y-auto p-1">
            <Command.Empty className="px-2 py-3 text-center text-sm text-muted-foreground">No tags yet</Command.Empty>
            {sorted.map((t) => (
              <Command.Item key={t.id} value={t.name} onSelect={() => toggle(t.id)} className={itemClass}>
                <Tick on={value.includes(t.id)} />
                {t.name}
              </Command.Item>
            ))}
            {name && !exists && (
              <Command.Item
                value={`create ${query}`}
                forceMount
                onSelect={async () => {
                  const t = await createTag(query);
                  if (!t) return;
                  if (!value.includes(t.id)) onChange([...value, t.id]);
                  setQuery('');
                }}
                className={itemClass}
              >
                <Plus size={14} aria-hidden />
                {`Create “${name}”`}
              </Command.Item>
            )}
          </Command.List>
        </Command>
      </Panel>
    </div>
  );
}
