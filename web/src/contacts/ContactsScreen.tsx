import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router';
import { DropdownMenu } from 'radix-ui';
import { Check, Columns3, X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Contact, ContactSummary, Id } from '../api/types';
import { deleteContacts, tagContacts } from '../actions/records';
import { runAction, useAction } from '../actions/registry';
import { isLogKind } from '../activities/kinds';
import { PageHeader } from '../shell/PageHeader';
import { fieldsOf } from '../fields/defs';
import { longDate, relativeTime } from '../format/dates';
import { Avatar } from '../records/Avatar';
import { EmptyState, RetainerMark } from '../records/layout';
import { RecordTable, type Column, type RecordTableHandle } from '../records/RecordTable';
import { useListCursor } from '../records/useListCursor';
import { NewButton, SearchField } from '../records/ListToolbar';
import { useHeaderSort } from '../records/listSort';
import { useLatest } from '../records/useLatest';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { querySpec } from '../views/conditions';
import { customKey, useCustomColumns } from '../views/CustomColumns';
import { useFieldCatalog } from '../views/useFieldCatalog';
import { useViewState } from '../views/viewState';
import { ViewTools } from '../views/ViewTools';
import { ContactSheet } from './ContactSheet';
import {
  backendSortField,
  builtInColumns,
  builtInKeys,
  builtInLabels,
  exportTargets,
  fieldColumnsKey,
  hiddenKey,
  isFlagMap,
  isStringList,
  readStored,
  searchLimit,
  sortApplies,
  sortRows,
  subtitle,
  toggleViewColumn,
  visibleColumns,
  type LocalSort,
} from './list';
import { NewContactDialog } from './NewContactDialog';

// `/contacts`: every contact in a virtualised table, with search, saved views, columns,
// selection and bulk actions; `/contacts/:id` adds the sheet.

type Found = { ids: Id[]; total: number } | null;

function readPref<T>(key: string, check: (v: unknown) => v is T, empty: T): T {
  try {
    return readStored(localStorage.getItem(key), check, empty);
  } catch {
    return empty;
  }
}
function writePref(key: string, v: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(v));
  } catch {
    // Kept for this window only.
  }
}

const Tags = memo(function Tags({ ids }: { ids: Id[] }) {
  const tags = useApp((s) => s.tags);
  return (
    <span className="flex gap-1">
      {ids
        .map((id) => tags.get(id))
        .filter((t) => t !== undefined)
        .slice(0, 3)
        .map((t) => (
          <span key={t.id} className="truncate rounded-full bg-muted px-1.5 text-[11px]">
            {t.name}
          </span>
        ))}
    </span>
  );
});

const CompanyName = memo(function CompanyName({ id }: { id: Id | null }) {
  const name = useApp((s) => (id == null ? '' : (s.companies.get(id)?.name ?? '')));
  return <>{name}</>;
});

const builtIns: Record<string, Column<ContactSummary>> = {
  name: {
    id: 'name',
    label: 'Name',
    width: 'minmax(200px, 2fr)',
    sortable: true,
    cell: (c) => (
      <span className="flex items-center gap-2">
        <Avatar name={c.name} size="sm" />
        <span className="truncate font-medium">{c.name}</span>
        <RetainerMark kind="contact" id={c.id} />
      </span>
    ),
  },
  company: { id: 'company', label: 'Company', width: 'minmax(120px, 1.4fr)', sortable: true, cell: (c) => <CompanyName id={c.companyId} /> },
  email: { id: 'email', label: 'Email', width: 'minmax(160px, 1.8fr)', sortable: true, cell: (c) => <span className="text-muted-foreground">{c.email ?? ''}</span> },
  tags: { id: 'tags', label: 'Tags', width: 'minmax(100px, 1fr)', cell: (c) => <Tags ids={c.tagIds} /> },
  lastContacted: {
    id: 'lastContacted',
    label: 'Last contacted',
    width: '152px',
    sortable: true,
    cell: (c) => (c.lastContactedAt != null ? relativeTime(c.lastContactedAt) : <span className="text-muted-foreground/60">Never</span>),
  },
  created: { id: 'created', label: 'Created', width: '112px', align: 'right', sortable: true, cell: (c) => longDate(c.createdAt) },
};

export function ContactsScreen() {
  const navigate = useNavigate();
  const params = useParams();
  const [search] = useSearchParams();
  const openId = params.id !== undefined && /^\d+$/.test(params.id) ? Number(params.id) : null;
  const rawView = search.get('view');
  const viewId = rawView !== null && /^\d+$/.test(rawView) ? Number(rawView) : null;
  const log = search.get('log');
  const viewQuery = viewId !== null ? `?view=${viewId}` : '';

  const contacts = useApp((s) => s.contacts);
  const companies = useApp((s) => s.companies);
  const fresh = useApp((s) => s.fresh);
  const defs = useApp((s) => s.fieldDefs);
  const currency = useApp((s) => s.settings.currency ?? 'USD');
  const { view, values, edit } = useViewState('contact', viewId);
  const catalog = useFieldCatalog('contact');

  const [text, setText] = useState('');
  const q = text.trim();
  const [localSort, setLocalSort] = useState<LocalSort | null>(null);
  const [dialog, setDialog] = useState(false);
  const [hidden, setHidden] = useState<string[]>(() => readPref(hiddenKey, isStringList, []));
  const [fieldPrefs, setFieldPrefs] = useState<Record<string, boolean>>(() => readPref(fieldColumnsKey, isFlagMap, {}));
  const searchBox = useRef<HTMLInputElement>(null);
  const table = useRef<RecordTableHandle>(null);

  const hasQuery = values.filters.length > 0 || values.sort.length > 0;
  const spec = useMemo(() => (hasQuery ? querySpec(values.filters, values.sort, q || null) : null), [hasQuery, values.filters, values.sort, q]);
  const specKey = spec ? JSON.stringify(spec) : '';
  const viewFound = useLatest(spec ? async () => (await api.recordsQuery('contact', spec)) as Found : null, [specKey, contacts]);
  const searchFound = useLatest(!spec && q ? () => api.contactsSearch({ query: q, limit: searchLimit }) : null, [spec === null, q, contacts]);

  const narrowed = spec !== null || q !== '';
  const found = spec ? viewFound : q ? searchFound : null;
  const baseRows = useMemo(() => {
    // Until the first answer arrives the list keeps what it showed, instead of going blank.
    if (!narrowed || !found) return contacts;
    const { contactIndex } = appStore.getState();
    const out: ContactSummary[] = [];
    for (const id of found.ids ?? []) {
      const i = contactIndex.get(id);
      if (i !== undefined) out.push(contacts[i]);
    }
    return out;
  }, [narrowed, found, contacts]);
  const rows = useMemo(() => (!spec && sortApplies(localSort, q !== '') ? sortRows(baseRows, localSort, companies) : baseRows), [spec, localSort, q, baseRows, companies]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);

  // Columns.
  const customDefs = useMemo(() => fieldsOf(defs, 'contact'), [defs]);
  const currencyOf = useCallback(() => currency, [currency]);
  const customCols = useCustomColumns<ContactSummary>('contact', catalog, builtInKeys, currencyOf);
  const shownIds = visibleColumns(view ? values.columns : null, hidden, fieldPrefs, customDefs);
  const shownKey = shownIds.join(',');
  const columns = useMemo(() => {
    const byId = new Map<string, Column<ContactSummary>>([...Object.entries(builtIns), ...customCols.map((c) => [c.id, c] as const)]);
    return shownKey
      .split(',')
      .map((id) => byId.get(id))
      .filter((c): c is Column<ContactSummary> => c !== undefined);
  }, [shownKey, customCols]);

  const toggleColumn = (id: string, on: boolean) => {
    if (view) {
      edit({ columns: toggleViewColumn(shownIds, id, on) });
      return;
    }
    const key = customKey(id);
    if (key) {
      const next = { ...fieldPrefs, [key]: on };
      setFieldPrefs(next);
      writePref(fieldColumnsKey, next);
    } else {
      const next = on ? hidden.filter((h) => h !== id) : [...new Set([...hidden, id])];
      setHidden(next);
      writePref(hiddenKey, next);
    }
  };

  // Sort.
  const { onSort, sortState } = useHeaderSort({
    underQuery: spec !== null,
    viewSort: values.sort,
    editSort: (sort) => edit({ sort }),
    backendFields: backendSortField,
    columns,
    localSort,
    setLocalSort,
  });

  // Cursor and selection.
  const cursor = useListCursor({
    ids,
    enabled: openId === null && !dialog,
    onOpen: (id) => navigate(`/contacts/${id}${viewQuery}`),
    onDelete: (targets) => void deleteContacts(targets),
    scrollTo: (i, instant) => table.current?.scrollTo(i, instant),
  });
  const { setCursorId, selected, setSelected } = cursor;
  useEffect(() => {
    if (openId !== null) setCursorId(openId);
  }, [openId, setCursorId]);

  // Actions of this screen.
  const openNew = useCallback(() => setDialog(true), []);
  useAction('new', openNew);
  useAction('new.contact', openNew);
  useAction('search', () => {
    searchBox.current?.focus();
    searchBox.current?.select();
  });
  useAction('export', async () => {
    const cut = !spec && q && found && found.total > (found.ids?.length ?? 0) ? q : null;
    let list: Id[] | null;
    try {
      list = await exportTargets(selected, ids, narrowed, cut, async (query) => (await api.contactsSearch({ query })).ids ?? []);
    } catch (e) {
      showError(e);
      return;
    }
    appStore.setState({ exportDialog: { open: true, ids: list } });
  });

  const created = (c: Contact) => {
    setCursorId(c.id);
    if (!narrowed) {
      requestAnimationFrame(() => {
        const i = appStore.getState().contactIndex.get(c.id);
        if (i !== undefined) table.current?.scrollTo(i, true);
      });
    }
  };

  const all = contacts.length;
  const matches = !spec && q && found ? found.total : null;
  const title =
    view && view.name !== 'All' ? (
      <>
        Contacts <span className="text-muted-foreground">/ {view.name}</span>
      </>
    ) : (
      'Contacts'
    );
  const version = `${q}|${specKey}|${localSort ? `${localSort.key}:${localSort.desc}` : ''}`;
  const isFresh = useCallback((id: number) => fresh.has(`contact:${id}`), [fresh]);

  let body;
  if (all === 0) {
    body = (
      <EmptyState
        text="No contacts yet"
        action={
          <Button variant="primary" onClick={openNew}>
            New contact
          </Button>
        }
      />
    );
  } else if (found !== null && rows.length === 0) {
    body = <EmptyState text={q ? `No contacts match “${q}”` : 'No contacts match these filters'} />;
  } else {
    body = (
      <RecordTable
        ref={table}
        label="Contacts"
        rows={rows}
        columns={columns}
        cursorId={cursor.cursorId}
        selected={selected}
        onRowClick={cursor.onRowClick}
        sort={sortState}
        onSort={onSort}
        version={version}
        isFresh={isFresh}
        rowHeight={40}
      />
    );
  }

  return (
    <div className="flex h-full flex-col">
      <PageHeader title={title} subtitle={subtitle(all, rows.length, narrowed, matches) || undefined}>
        <SearchField
          inputRef={searchBox}
          label="Search contacts"
          value={text}
          onChange={setText}
          onFirst={(open) => {
            if (ids.length === 0) return;
            cursor.moveTo(0);
            if (open) navigate(`/contacts/${ids[0]}${viewQuery}`);
          }}
        />
        <ViewTools entity="contact" viewId={viewId} />
        <ColumnsMenu shown={shownIds} custom={customDefs.map((f) => ({ id: `f:${f.key}`, label: f.label }))} onToggle={toggleColumn} />
        <NewButton noun="contact" onClick={openNew} />
      </PageHeader>
      <main aria-label="Contacts" className="relative min-h-0 flex-1">
        {body}
        {selected.size > 1 && <BulkBar ids={ids.filter((id) => selected.has(id))} onClear={() => setSelected(new Set())} />}
      </main>
      {openId !== null && <ContactSheet key={openId} id={openId} kind={isLogKind(log) ? log : null} onClose={() => navigate(`/contacts${viewQuery}`)} />}
      <NewContactDialog open={dialog} onOpenChange={setDialog} onCreated={created} />
    </div>
  );
}

const menuItem = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent';

function ColumnsMenu({ shown, custom, onToggle }: { shown: string[]; custom: { id: string; label: string }[]; onToggle: (id: string, on: boolean) => void }) {
  const item = (id: string, label: string, disabled = false) => {
    const on = shown.includes(id);
    return (
      <DropdownMenu.CheckboxItem
        key={id}
        checked={on}
        disabled={disabled}
        onSelect={(e) => e.preventDefault()}
        onCheckedChange={(v) => onToggle(id, v === true)}
        className={menuItem}
      >
        <Check size={13} className={on ? 'opacity-100' : 'opacity-0'} aria-hidden />
        {label}
      </DropdownMenu.CheckboxItem>
    );
  };
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger asChild>
        <Button variant="outline" size="icon" aria-label="Columns">
          <Columns3 size={14} />
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="end" sideOffset={6} className="z-50 min-w-48 rounded-lg border border-border bg-popover p-1 shadow-lg">
          <DropdownMenu.Label className="px-2 py-1 text-xs text-muted-foreground">Columns</DropdownMenu.Label>
          {builtInColumns.map((id) => item(id, builtInLabels[id], id === 'name'))}
          {custom.length > 0 && <DropdownMenu.Separator className="my-1 h-px bg-border" />}
          {custom.map((c) => item(c.id, c.label))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function BulkBar({ ids, onClear }: { ids: Id[]; onClear: () => void }) {
  const tags = useApp((s) => s.tags);
  const sorted = useMemo(() => [...tags.values()].sort((a, b) => a.name.localeCompare(b.name)), [tags]);
  const navigateExport = () => runAction('export');
  return (
    <div
      role="toolbar"
      aria-label="Selection"
      className="absolute bottom-4 left-1/2 z-20 flex -translate-x-1/2 items-center gap-2 rounded-xl border border-border bg-popover px-3 py-2 shadow-xl"
    >
      <span className="text-sm tabular-nums">{`${ids.length} selected`}</span>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <Button size="sm" variant="outline">
            Add tag
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content side="top" sideOffset={6} className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 shadow-lg">
            {sorted.length === 0 && (
              <DropdownMenu.Item disabled className={menuItem}>
                No tags yet
              </DropdownMenu.Item>
            )}
            {sorted.map((t) => (
              <DropdownMenu.Item key={t.id} className={menuItem} onSelect={() => void tagContacts(ids, t.id, true)}>
                {t.name}
              </DropdownMenu.Item>
            ))}
            {sorted.length > 0 && (
              <DropdownMenu.Sub>
                <DropdownMenu.SubTrigger className={cn(menuItem, 'border-t border-border')}>Remove tag</DropdownMenu.SubTrigger>
                <DropdownMenu.Portal>
                  <DropdownMenu.SubContent className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 shadow-lg">
                    {sorted.map((t) => (
                      <DropdownMenu.Item key={t.id} className={menuItem} onSelect={() => void tagContacts(ids, t.id, false)}>
                        {t.name}
                      </DropdownMenu.Item>
                    ))}
                  </DropdownMenu.SubContent>
                </DropdownMenu.Portal>
              </DropdownMenu.Sub>
            )}
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
      <Button size="sm" variant="outline" onClick={navigateExport}>
        Export
      </Button>
      <Button
        size="sm"
        variant="outline"
        className="text-destructive"
        onClick={async () => {
          await deleteContacts(ids);
          onClear();
        }}
      >
        Delete
      </Button>
      <Button size="icon" variant="ghost" aria-label="Clear selection" onClick={onClear}>
        <X size={14} />
      </Button>
    </div>
  );
}
