import { useEffect, useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { useApp } from '../store/appStore';
import type { CatalogField } from './conditions';

/** The fields a view of `entity` may filter, sort and show; asked again when field definitions or stages change. */
export function useFieldCatalog(entity: string, shown = true): CatalogField[] {
  const defs = useApp((s) => s.fieldDefs);
  const stages = useApp((s) => s.stages);
  const [fields, setFields] = useState<CatalogField[]>([]);
  useEffect(() => {
    if (!shown) return;
    let live = true;
    api.fieldCatalog(entity).then(
      (r) => {
        if (live) setFields((Array.isArray(r) ? r : []) as CatalogField[]);
      },
      (e) => {
        if (!live) return;
        setFields([]);
        showError(e);
      },
    );
    return () => {
      live = false;
    };
  }, [entity, shown, defs, stages]);
  return fields;
}
