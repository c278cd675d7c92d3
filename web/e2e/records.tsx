import { useMemo, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import '../src/theme/index.css';
import { RecordTable, type Column, type RecordTableHandle } from '../src/records/RecordTable';
import { useListCursor } from '../src/records/useListCursor';

// A record table of ?n= rows for the browser tests and the cursor benchmark.
type Row = { id: number; name: string; value: number };
const n = Number(new URLSearchParams(location.search).get('n') ?? 100);
const columns: Column<Row>[] = [
  { id: 'name', label: 'Name', width: 'minmax(200px, 2fr)', sortable: true, cell: (r) => r.name },
  { id: 'value', label: 'Value', width: '120px', align: 'right', cell: (r) => r.value.toLocaleString() },
];

function Page() {
  const rows = useMemo(() => Array.from({ length: n }, (_, i) => ({ id: i + 1, name: `Row ${i + 1}`, value: i * 10 })), []);
  const [version, setVersion] = useState('v1');
  const table = useRef<RecordTableHandle>(null);
  const c = useListCursor({
    ids: useMemo(() => rows.map((r) => r.id), [rows]),
    enabled: true,
    onOpen: () => {},
    scrollTo: (i, instant) => table.current?.scrollTo(i, instant),
  });
  const w = window as unknown as Record<string, unknown>;
  w.qvTable = { scrollTo: (i: number, instant: boolean) => table.current?.scrollTo(i, instant), setVersion };
  return <RecordTable ref={table} rows={rows} columns={columns} cursorId={c.cursorId} selected={c.selected} onRowClick={c.onRowClick} version={version} label="Rows" />;
}

createRoot(document.getElementById('root')!).render(<Page />);
(window as unknown as Record<string, unknown>).qvReady = true;
