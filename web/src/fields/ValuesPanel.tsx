import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { formatMoney } from '../format/money';
import { Section } from '../records/layout';
import { appStore, storeActions, useApp } from '../store/appStore';
import { setRecordValue } from '../store/recordValues';
import { Tip } from '../ui/tip';
import { calculatedText, fieldsOf, groupFields, sameValue, type FieldDef } from './defs';
import { FieldEditor } from './FieldEditor';
import { builtInValues, type FieldEntity } from './labels';
import { useLatestState } from '../records/useLatest';

// A record's custom fields grouped under their group names, then its built-in calculated values.

type Values = Record<string, unknown>;
const noValues: Values = {};

export function FieldLabel({ def }: { def: Pick<FieldDef, 'label' | 'required'> }) {
  return (
    <span>
      {def.label}
      {def.required && <span className="text-destructive"> *</span>}
    </span>
  );
}

function Row({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <div data-field-row className="grid grid-cols-[144px_1fr] items-center gap-2">
      <div className="text-muted-foreground">{label}</div>
      <div className="min-w-0">{children}</div>
    </div>
  );
}

function ReadOnly({ text, label }: { text: string; label: string }) {
  return (
    <Tip text="Calculated">
      <span aria-label={label} className="px-1.5 tabular-nums">
        {text}
      </span>
    </Tip>
  );
}

export interface ValuesPanelProps {
  entity: FieldEntity;
  id: Id;
  custom: Values | null | undefined;
  currency?: string;
  /** Built-in values the screen shows from the store instead of the single-currency answer. */
  shownText?: Record<string, string>;
}

export function ValuesPanel({ entity, id, custom, currency = 'USD', shownText }: ValuesPanelProps) {
  const defs = useApp((s) => s.fieldDefs);
  const fields = useMemo(() => fieldsOf(defs, entity), [defs, entity]);
  const groups = useMemo(() => groupFields(fields), [fields]);
  const builtIns = builtInValues[entity];
  const calcKeys = useMemo(() => [...builtIns.map((b) => b.key), ...fields.filter((f) => f.type === 'calculated').map((f) => f.key)], [builtIns, fields]);

  const [values, setValues] = useState<Values>(custom ?? {});
  const shown = useRef(values);
  shown.current = values;
  useEffect(() => setValues(custom ?? {}), [custom, id]);

  // Calculated values, asked again after each save.
  const { data: calcFound, reload: loadCalc } = useLatestState(
    async () => ({ entity, id, values: (await api.recordsValues(entity, [id], calcKeys))?.[String(id)] ?? {} }),
    [entity, id, calcKeys, custom],
  );
  // Another record's values are not shown while this one's load.
  const calc: Values = calcFound && calcFound.entity === entity && calcFound.id === id ? calcFound.values : noValues;

  const save = async (def: FieldDef, value: unknown) => {
    const before = shown.current[def.key];
    if (sameValue(value, before)) return;
    setValues((v) => ({ ...v, [def.key]: value }));
    let stored: unknown;
    try {
      stored = await api.customSet(entity, id, def.key, value);
    } catch (e) {
      setValues((v) => (sameValue(v[def.key], value) ? { ...v, [def.key]: before } : v));
      showError(e);
      return;
    }
    setValues((v) => ({ ...v, [def.key]: stored }));
    setRecordValue(entity, id, def.key, stored);
    const key = entity === 'deal' ? 'deals' : entity === 'company' ? 'companies' : null;
    const rec = key ? appStore.getState()[key].get(id) : undefined;
    if (key && rec) {
      // The record's new `custom` reaches this panel as a prop, which fetches the calculated values.
      storeActions.upsert(key, { ...rec, custom: { ...(rec.custom ?? {}), [def.key]: stored } } as never);
    } else {
      loadCalc();
    }
  };

  return (
    <>
      {groups.map((g) => (
        <Section key={g.name} title={g.name}>
          <div className="space-y-2">
            {g.fields.map((f) => (
              <Row key={f.key} label={<FieldLabel def={f} />}>
                {f.type === 'calculated' ? (
                  <ReadOnly label={f.label} text={calculatedText(calc[f.key])} />
                ) : (
                  <FieldEditor def={f} value={values[f.key]} currency={currency} onCommit={(v) => void save(f, v)} />
                )}
              </Row>
            ))}
          </div>
        </Section>
      ))}
      <Section title="Calculated">
        <div className="space-y-2">
          {builtIns.map((b) => {
            const v = calc[b.key];
            const text = shownText?.[b.key] ?? (b.money && typeof v === 'number' ? formatMoney(v, currency) : calculatedText(v));
            return (
              <Row key={b.key} label={b.label}>
                <ReadOnly label={b.label} text={text} />
              </Row>
            );
          })}
        </div>
      </Section>
    </>
  );
}
