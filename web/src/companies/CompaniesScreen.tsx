import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useParams, useSearchParams } from 'react-router';
import { api } from '../api/client';
import type { Company, Id } from '../api/types';
import { deleteCompany } from '../actions/records';
import { useAction } from '../actions/registry';
import { PageHeader } from '../shell/PageHeader';
import { fieldsOf } from '../fields/defs';
import { relativeTime } from '../format/dates';
import { Avatar } from '../records/Avatar';
import { EmptyState, RetainerMark } from '../records/layout';
import { NewButton, SearchField } from '../records/ListToolbar';
import { countSubtitle, useHeaderSort, type LocalSort } from '../records/listSort';
import { RecordTable, type Column, type RecordTableHandle } from '../records/RecordTable';
import { useLatest } from '../records/useLatest';
import { useListCursor } from '../records/useListCursor';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { shownCustomColumns } from '../views/cells';
import { querySpec } from '../views/conditions';
import { useCustomColumns } from '../views/CustomColumns';
import { useFieldCatalog } from '../views/useFieldCatalog';
import { useViewState } from '../views/viewState';
import { ViewTools } from '../views/ViewTools';
import { CompanySheet } from './CompanySheet';
import { byName, companyBuiltInKeys, companySortFields, matchCompanies, sortCompanies } from './list';
import { NewCompanyDialog } from './NewCompanyDialog';
import { companyStats, contactCount, openValueText } from './stats';

// `/companies`: every company with its contacts and open deal value, searched, filtered by a
// saved view, sorted locally or by the view; `/companies/:id` adds the sheet.

type Found = { ids: Id[] | null; total: number } | null;

const faint = 'text-muted-foreground/50';

const ContactsCell = memo(function ContactsCell({ id }: { id: Id }) {
  const n = useApp((s) => contactCount(companyStats(s), id));
  return n > 0 ? <>{n}</> : <span className={faint}>0</span>;
});

const OpenValueCell = memo(function OpenValueCell({ id }: { id: Id }) {
  const text = useApp((s) => openValueText(companyStats(s), id));
  return text ? <>{text}</> : <span className={faint}>—</span>;
});

const builtIns: Column<Company>[] = [
  {
    id: 'name',
    label: 'Name',
    width: 'minmax(200px, 2fr)',
    sortable: true,
    cell: (c) => (
      <span className="flex items-center gap-2">
        <Avatar name={c.name} kind="company" size="sm" />
        <span className="truncate font-medium">{c.name}</span>
        <RetainerMark kind="company" id={c.id} />
      </span>
    ),
  },
  { id: 'website', label: 'Website', width: 'minmax(140px, 1.5fr)', cell: (c) => <span className="text-muted-foreground">{c.website ?? ''}</span> },
  { id: 'contacts', label: 'Contacts', width: '96px', align: 'right', sortable: true, cell: (c) => <ContactsCell id={c.id} /> },
  { id: 'value', label: 'Open deals', width: 'minmax(128px, 1fr)', align: 'right', cell: (c) => <OpenValueCell id={c.id} /> },
  {
    id: 'updated',
    label: 'Updated',
    width: '136px',
    align: 'right',
    sortable: true,
    cell: (c) => <span className="text-muted-foreground">{c.updatedAt ? relativeTime(c.updatedAt) : ''}</span>,
  },
];
// Under a view query the rows keep the query's order, so the local-only Contacts sort is off.
const builtInsUnderQuery = builtIns.map((c) => (c.id === 'contacts' ? { ...c, sortable: false } : c));

export function CompaniesScreen() {
  const navigate = useNavigate();
  const params = useParams();
  const [search] = useSearchParams();
  const openId = params.id !== undefined && /^\d+$/.test(params.id) ? Number(params.id) : null;
  const rawView = search.get('view');
  const viewId = rawView !== null && /^\d+$/.test(rawView) ? Number(rawView) : null;
  const viewQuery = viewId !== null ? `?view=${viewId}` : '';

  const companies = useApp((s) => s.companies);
  const fresh = useApp((s) => s.fresh);
  const defs = useApp((s) => s.fieldDefs);
  const currency = useApp((s) => s.settings.currency ?? 'USD');
  const { view, values, edit } = useViewState('company', viewId);
  const catalog = useFieldCatalog('company');

  const [text, setText] = useState('');
  const q = text.trim();
  const [localSort, setLocalSort] = useState<LocalSort | null>(null);
  const [dialog, setDialog] = useState(false);
  const searchBox = useRef<HTMLInputElement>(null);
  const table = useRef<RecordTableHandle>(null);

  const hasQuery = values.filters.length > 0 || values.sort.length > 0;
  const spec = useMemo(() => (hasQuery ? querySpec(values.filters, values.sort, q || null) : null), [hasQuery, values.filters, values.sort, q]);
  const specKey = spec ? JSON.stringify(spec) : '';
  const found = useLatest<Found>(spec ? async () => (await api.recordsQuery('company', spec)) as Found : null, [specKey, companies], true);

  // The counts matter to the rows only while they sort by them.
  const byCount = localSort?.key === 'contacts';
  const stats = useApp((s) => (byCount ? companyStats(s) : null));
  const sorted = useMemo(() => byName(companies.values()), [companies]);
  const rows = useMemo(() => {
    if (spec) {
      // Until the first answer the list keeps its plain rows instead of going blank.
      if (!found) return sorted;
      const out: Company[] = [];
      for (const id of found.ids ?? []) {
        const c = companies.get(id);
        if (c) out.push(c);
      }
      return out;
    }
    return sortCompanies(matchCompanies(sorted, q), localSort, (id) => (stats ? contactCount(stats, id) : 0));
  }, [spec, found, sorted, companies, q, localSort, stats]);
  const ids = useMemo(() => rows.map((r) => r.id), [rows]);
  const idsRef = useRef(ids);
  idsRef.current = ids;

  // Columns: the built-ins, then the custom fields the view names or the definitions show.
  const showInList = useMemo(
    () =>
      new Set(
        fieldsOf(defs, 'company')
          .filter((f) => f.showInList)
          .map((f) => f.key),
      ),
    [defs],
  );
  const currencyOf = useCallback(() => currency, [currency]);
  const customCols = useCustomColumns<Company>('company', catalog, companyBuiltInKeys, currencyOf);
  const viewColumns = view ? values.columns : null;
  const underQuery = spec !== null;
  const columns = useMemo(
    () => [...(underQuery ? builtInsUnderQuery : builtIns), ...shownCustomColumns(customCols, viewColumns, showInList)],
    [underQuery, customCols, viewColumns, showInList],
  );

  const { onSort, sortState } = useHeaderSort({
    underQuery: spec !== null,
    viewSort: values.sort,
    editSort: (sort) => edit({ sort }),
    backendFields: companySortFields,
    columns,
    localSort,
    setLocalSort,
  });

  const cursor = useListCursor({
    ids,
    enabled: openId === null && !dialog,
    onOpen: (id) => navigate(`/companies/${id}${viewQuery}`),
    // Each company is its own delete with its own undo entry.
    onDelete: (targets) => targets.forEach((id) => void deleteCompany(id)),
    scrollTo: (i, instant) => table.current?.scrollTo(i, instant),
  });
  const { setCursorId } = cursor;
  useEffect(() => {
    if (openId !== null) setCursorId(openId);
  }, [openId, setCursorId]);

  const openNew = useCallback(() => setDialog(true), []);
  useAction('new', openNew);
  useAction('search', () => {
    searchBox.current?.focus();
    searchBox.current?.select();
  });

  const created = (c: Company) => {
    setCursorId(c.id);
    requestAnimationFrame(() => {
      const i = idsRef.current.indexOf(c.id);
      if (i >= 0) table.current?.scrollTo(i, true);
    });
  };

  const all = companies.size;
  const narrowed = spec !== null || q !== '';
  const title = view ? (
    <>
      Companies <span className="text-muted-foreground">/ {view.name}</span>
    </>
  ) : (
    'Companies'
  );
  const version = `${q}|${specKey}|${localSort ? `${localSort.key}:${localSort.desc}` : ''}`;
  const isFresh = useCallback((id: number) => fresh.has(`company:${id}`), [fresh]);

  let body;
  if (all === 0) {
    body = (
      <EmptyState
        text="No companies yet"
        action={
          <Button variant="primary" onClick={openNew}>
            New company
          </Button>
        }
      />
    );
  } else if (rows.length === 0 && (!spec || found !== null)) {
    body = <EmptyState text={q ? `No companies match “${q}”` : 'No companies match these filters'} />;
  } else {
    body = (
      <RecordTable
        ref={table}
        label="Companies"
        rows={rows}
        columns={columns}
        cursorId={cursor.cursorId}
        selected={cursor.selected}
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
      <PageHeader title={title} subtitle={countSubtitle(all, rows.length, narrowed, 'companies') || undefined}>
        <SearchField
          inputRef={searchBox}
          label="Search companies"
          value={text}
          onChange={setText}
          onFirst={(open) => {
            if (ids.length === 0) return;
            cursor.moveTo(0);
            if (open) navigate(`/companies/${ids[0]}${viewQuery}`);
          }}
        />
        <ViewTools entity="company" viewId={viewId} />
        <NewButton noun="company" onClick={openNew} />
      </PageHeader>
      <main aria-label="Companies" className="relative min-h-0 flex-1">
        {body}
      </main>
      {openId !== null && <CompanySheet key={openId} id={openId} onClose={() => navigate(`/companies${viewQuery}`)} />}
      <NewCompanyDialog open={dialog} onOpenChange={setDialog} onCreated={created} />
    </div>
  );
}
