import { useMemo, type ReactNode } from 'react';
import { useApp } from '../store/appStore';
import { SubmitButton } from '../ui/button';
import { Tip } from '../ui/tip';
import { fieldsOf, type FieldDef } from './defs';
import { FieldEditor } from './FieldEditor';
import type { FieldEntity } from './labels';

// The required custom fields of a new-record form, and its create button that waits for them.

/** The entity's required fields a new record must fill (calculated ones fill themselves). */
export function useRequiredFields(entity: FieldEntity): FieldDef[] {
  const defs = useApp((s) => s.fieldDefs);
  return useMemo(() => fieldsOf(defs, entity).filter((f) => f.required && f.type !== 'calculated'), [defs, entity]);
}

/** One editor per required field, marked with a red asterisk. */
export function RequiredFieldEditors({ fields, values, onChange }: { fields: FieldDef[]; values: Record<string, unknown>; onChange: (key: string, value: unknown) => void }) {
  return (
    <>
      {fields.map((f) => (
        <div key={f.key} className="space-y-1">
          <div className="text-muted-foreground">
            {f.label}
            <span className="text-destructive"> *</span>
          </div>
          <FieldEditor def={f} value={values[f.key]} onCommit={(v) => onChange(f.key, v)} />
        </div>
      ))}
    </>
  );
}

/** A form's submit button with the Return key cap; while fields are missing it is disabled and says which. */
export function CreateButton({ children, missing, disabled }: { children: ReactNode; missing: FieldDef[]; disabled?: boolean }) {
  const button = <SubmitButton disabled={disabled || missing.length > 0}>{children}</SubmitButton>;
  if (missing.length === 0) return button;
  return (
    <Tip text={`Fill in ${missing.map((f) => f.label).join(', ')}`}>
      <span tabIndex={0}>{button}</span>
    </Tip>
  );
}
