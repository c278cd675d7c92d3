import { memo, useMemo } from 'react';
import type { Id } from '../api/types';
import type { Column } from '../records/RecordTable';
import { useRecordValue } from '../store/recordValues';
import { customColumns, formatCell, type CustomColumn } from './cells';
import type { CatalogField } from './conditions';

/** One custom value, read through the batched value cache. */
export const CustomCell = memo(function CustomCell({
  entity,
  id,
  column,
  options,
  currency,
}: {
  entity: string;
  id: Id;
  column: CustomColumn;
  options?: [string, string][] | null;
  currency: string;
}) {
  const value = useRecordValue(entity, id, column.key);
  return <>{formatCell({ kind: column.kind, options }, value, currency)}</>;
});

/**
 * The record table's columns for the catalogue's custom and calculated fields outside `builtIn`.
 * `currencyOf` gives a row's money currency (the deal's, else the settings currency).
 */
export function useCustomColumns<R extends { id: number }>(entity: string, catalog: CatalogField[], builtIn: ReadonlySet<string>, currencyOf: (row: R) => string): Column<R>[] {
  return useMemo(() => {
    const options = new Map(catalog.map((f) => [f.key, f.options]));
    return customColumns(catalog, builtIn).map((c) => ({
      id: c.id,
      label: c.label,
      width: c.width,
      sortable: c.sortable,
      align: c.numeric ? 'right' : undefined,
      className: c.numeric ? 'tabular-nums' : undefined,
      cell: (row: R) => <CustomCell entity={entity} id={row.id} column={c} options={options.get(c.key)} currency={currencyOf(row)} />,
    }));
  }, [entity, catalog, builtIn, currencyOf]);
}

/** The field key behind a custom column id (`f:{key}`), else null. */
export const customKey = (columnId: string): string | null => (columnId.startsWith('f:') ? columnId.slice(2) : null);
