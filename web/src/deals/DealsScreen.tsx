import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useNavigate, useSearchParams } from 'react-router';
import { api } from '../api/client';
import type { Deal, Id } from '../api/types';
import { deleteDeal } from '../actions/records';
import { useAction } from '../actions/registry';
import { PageHeader } from '../shell/PageHeader';
import { fieldsOf } from '../fields/defs';
import { dayLabel } from '../format/dates';
import { formatMoney } from '../format/money';
import { Avatar } from '../records/Avatar';
import { EmptyState } from '../records/layout';
import { SearchField } from '../records/ListToolbar';
import { viewSortState } from '../records/listSort';
import { RecordTable, type Column, type RecordTableHandle } from '../records/RecordTable';
import { useListCursor } from '../records/useListCursor';
import { useApp } from '../store/appStore';
import { shownCustomColumns } from '../views/cells';
import { querySpec } from '../views/conditions';
import { customKey, useCustomColumns } from '../views/CustomColumns';
import { useFieldCatalog } from '../views/useFieldCatalog';
import { cycleSort, useViewState } from '../views/viewState';
import { ViewTools } from '../views/ViewTools';
import { DealSheet } from './DealSheet';
import { dealBuiltInKeys, dealListLimit, dealSortFields, dealsSubtitle, keepUnchanged, stillHeld } from './list';
import { useLatest } from '../records/useLatest';

// `/deals`: deals of every pipeline as a table, searched, filtered and sorted by the backend's
// query; `?view=` applies a saved deal view, `?deal=` opens the deal sheet.

type Page = { rows: Deal[]; total: number };

/**
 * The first page of the query's deals. Asked again when the query or the store's deals change
 * (after a zero-length timer); answers to older inputs are dropped; deals the store no longer
 * holds are left out, like the other lists, which take their rows from the store; deals that did
 * not change keep their row object.
 */
function useDealPage(spec: ReturnType<typeof querySpec>, deals: ReadonlyMap<Id, Deal>): Page | null {
  const found = useLatest(
    async () => {
      const q = await api.recordsQuery('deal', spec, dealListLimit);
      const ids = q?.ids ?? [];
      const fetched = ids.length > 0 ? ((await api.dealsByIds(ids)) ?? []) : [];
      return { fetched, total: q?.total ?? fetched.length };
    },
    // The spec is named by its text.
    [JSON.stringify(spec), deals],
    true,
  );
  const shown = useRef(new Map<Id, Deal>());
  return useMemo(() => {
    if (!found) return null;
    const fetched = stillHeld(found.fetched, deals);
    const rows = keepUnchanged(shown.current, fetched);
    shown.current = new Map(rows.map((d) => [d.id, d]));
    return { rows, total: found.total - (found.fetched.length - fetched.length) };
  }, [found, deals]);
}

const ContactCell = memo(function ContactCell({ id }: { id: Id | null }) {
  const name = useApp((s) => (id == null ? undefined : s.contacts[s.contactIndex.get(id) ?? -1]?.name));
  if (!name) return null;
  return (
    <span className="flex items-center gap-2">
      <Avatar name={name} kind="person" size="sm" />
      <span className="truncate">{name}</span>
    </span>
  );
});

const StageCell = memo(function StageCell({ id }: { id: Id }) {
  const name = useApp((s) => s.stages.find((x) => x.id === id)?.name ?? '');
  return <span className="text-muted-foreground">{name}</span>;
});

const leading: Column<Deal>[] = [
  { id: 'title', label: 'Title', width: 'minmax(180px, 2fr)', sortable: true, cell: (d) => <span className="font-medium">{d.title}</span> },
  { id: 'contact', label: 'Contact', width: 'minmax(160px, 1fr)', cell: (d) => <ContactCell id={d.contactId} /> },
  { id: 'stage', label: 'Stage', width: 'minmax(110px, 1fr)', sortable: true, cell: (d) => <StageCell id={d.stageId} /> },
  {
    id: 'close',
    label: 'Expected close',
    width: '136px',
    align: 'right',
    sortable: true,
    cell: (d) => <span className="text-muted-foreground">{d.expectedCloseAt != null ? dayLabel(d.expectedCloseAt) : ''}</span>,
  },
];
const valueColumn: Column<Deal> = {
  id: 'value',
  label: 'Value',
  width: '136px',
  align: 'right',
  sortable: true,
  cell: (d) => <span className="font-medium">{formatMoney(d.valueCents, d.currency)}</span>,
};
const currencyOf = (d: Deal) => d.currency;

export function DealsScreen() {
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const rawView = params.get('view');
  const viewId = rawView !== null && /^\d+$/.test(rawView) ? Number(rawView) : null;
  const rawDeal = params.get('deal');
  const dealId = rawDeal !== null && /^\d+$/.test(rawDeal) ? Number(rawDeal) : null;
  const viewQuery = viewId !== null ? `?view=${viewId}` : '';

  const deals = useApp((s) => s.deals);
  const defs = useApp((s) => s.fieldDefs);
  const { view, values, edit } = useViewState('deal', viewId);
  const catalog = useFieldCatalog('deal');
  const [text, setText] = useState('');
  const q = text.trim();
  const searchBox = useRef<HTMLInputElement>(null);
  const table = useRef<RecordTableHandle>(null);

  const spec = useMemo(() => querySpec(values.filters, values.sort, q || null), [values.filters, values.sort, q]);
  const page = useDealPage(spec, deals);
  const rows = page?.rows;
  const ids = useMemo(() => (rows ?? []).map((d) => d.id), [rows]);

  const showInList = useMemo(
    () =>
      new Set(
        fieldsOf(defs, 'deal')
          .filter((f) => f.showInList)
          .map((f) => f.key),
      ),
    [defs],
  );
  const customCols = useCustomColumns<Deal>('deal', catalog, dealBuiltInKeys, currencyOf);
  const viewColumns = view ? values.columns : null;
  const columns = useMemo(() => [...leading, ...shownCustomColumns(customCols, viewColumns, showInList), valueColumn], [customCols, viewColumns, showInList]);
  const onSort = (colId: string) => {
    const field = dealSortFields[colId] ?? customKey(colId);
    if (field) edit({ sort: cycleSort(values.sort, field) });
  };
  const sortState = useMemo(() => viewSortState(values.sort, dealSortFields, columns), [values.sort, columns]);

  const openDeal = useCallback(
    (id: Id) => navigate(`/deals?${new URLSearchParams({ ...(viewId !== null ? { view: String(viewId) } : {}), deal: String(id) })}`),
    [navigate, viewId],
  );
  const cursor = useListCursor({
    ids,
    enabled: dealId === null,
    onOpen: openDeal,
    onDelete: (targets) => targets.forEach((id) => void deleteDeal(id)),
    scrollTo: (i, instant) => table.current?.scrollTo(i, instant),
  });
  const { setCursorId } = cursor;
  useEffect(() => {
    if (dealId !== null) setCursorId(dealId);
  }, [dealId, setCursorId]);

  useAction('search', () => {
    searchBox.current?.focus();
    searchBox.current?.select();
  });

  const title = view ? (
    <>
      Deals <span className="text-muted-foreground">/ {view.name}</span>
    </>
  ) : (
    'Deals'
  );

  let body = null;
  if (rows && rows.length === 0) {
    body = <EmptyState text={q ? `No deals match “${q}”` : 'No deals match these filters'} />;
  } else if (rows) {
    body = (
      <RecordTable
        ref={table}
        label="Deals"
        rows={rows}
        columns={columns}
        cursorId={cursor.cursorId}
        selected={cursor.selected}
        onRowClick={cursor.onRowClick}
        sort={sortState}
        onSort={onSort}
        version={JSON.stringify(spec)}
      />
    );
  }

  return (
    <div className="flex h-full flex-col">
      <PageHeader title={title} subtitle={page ? dealsSubtitle(page.total) : undefined}>
        <SearchField
          inputRef={searchBox}
          label="Search deals"
          value={text}
          onChange={setText}
          onFirst={(open) => {
            if (ids.length === 0) return;
            cursor.moveTo(0);
            if (open) openDeal(ids[0]);
          }}
        />
        <ViewTools entity="deal" viewId={viewId} />
      </PageHeader>
      <main aria-label="Deals" className="relative min-h-0 flex-1">
        {body}
      </main>
      <DealSheet id={dealId} onClose={() => navigate(`/deals${viewQuery}`)} />
    </div>
  );
}
