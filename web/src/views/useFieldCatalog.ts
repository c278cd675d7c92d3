import { api } from '../api/client';
import { showError } from '../api/errors';
import { useLatest } from '../records/useLatest';
import type { CatalogField } from './conditions';

const none: CatalogField[] = [];

/** The fields a view of `entity` may filter, sort and show; asked again when field definitions or stages change. */
export function useFieldCatalog(entity: string, shown = true): CatalogField[] {
  const fields = useLatest(shown ? async () => (await api.fieldCatalog(entity)) ?? none : null, [entity, shown], {
    watch: (s) => [s.fieldDefs, s.stages],
    onError: showError,
  });
  return fields ?? none;
}
