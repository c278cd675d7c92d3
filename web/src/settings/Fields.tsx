import { useMemo, useState } from 'react';
import { Tabs } from 'radix-ui';
import { ArrowDown, ArrowUp, Sigma, X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { LooseRecord } from '../api/types';
import { archiveFieldDef, reorderFieldDefs, restoreFieldDef, saveFieldDef } from '../actions/records';
import { entityLabels, type FieldEntity } from '../fields/labels';
import { relativeTime } from '../format/dates';
import { useApp } from '../store/appStore';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { Toggle, fieldClass, Section } from './blocks';
import {
  addChoices,
  editedFrom,
  fieldLine,
  goodFormula,
  isChoiceType,
  markSpan,
  needsPreview,
  newField,
  previewText,
  splitChoices,
  typeOptions,
  withType,
  type CheckAnswer,
  type EditedField,
  type Preview,
} from './fieldsettings';
import { swapped } from './pipelines';
import { useLatest } from '../records/useLatest';

// Custom fields of contacts, companies and deals, with the field dialog and its formula check.

const entities: FieldEntity[] = ['contact', 'company', 'deal'];

export function FieldsSection() {
  const defs = useApp((s) => s.fieldDefs);
  const [entity, setEntity] = useState<FieldEntity>('contact');
  const [editing, setEditing] = useState<{ field: EditedField; stored: EditedField | null } | null>(null);
  const { live, archived } = useMemo(() => {
    const mine = defs.filter((d) => d.entity === entity).map((d) => editedFrom(d as LooseRecord));
    return {
      live: mine.filter((d) => !d.archivedAt).sort((a, b) => a.position - b.position || (a.id ?? 0) - (b.id ?? 0)),
      archived: mine.filter((d) => d.archivedAt),
    };
  }, [defs, entity]);
  const word = entityLabels[entity].singular;

  return (
    <Section title="Fields" anchor="fields">
      <p className="px-4 pt-3 text-xs text-muted-foreground">
        Add your own fields to contacts, companies and deals. Formulas calculate a value from other fields. Archived fields keep their values and can be restored for 30 days.
      </p>
      <Tabs.Root value={entity} onValueChange={(v) => setEntity(v as FieldEntity)}>
        <Tabs.List aria-label="Field record type" className="flex gap-1 px-4 pt-3">
          {entities.map((e) => (
            <Tabs.Trigger
              key={e}
              value={e}
              className="rounded-md px-2.5 py-1 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring data-[state=active]:bg-secondary data-[state=active]:font-medium"
            >
              {entityLabels[e].plural}
            </Tabs.Trigger>
          ))}
        </Tabs.List>
      </Tabs.Root>
      <div className="px-4 py-2">
        {live.length === 0 ? (
          <p className="py-2 text-sm text-muted-foreground">No {word} fields yet</p>
        ) : (
          <ul aria-label={`${entityLabels[entity].plural} fields`} className="divide-y divide-border">
            {live.map((f, i) => (
              <li key={f.id} className="flex items-center gap-1 py-1.5">
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Move ${f.label} up`}
                  disabled={i === 0}
                  onClick={() => void reorderFieldDefs(swapped(live, i, -1).map((x) => x.id!))}
                >
                  <ArrowUp size={14} />
                </Button>
                <Button
                  size="icon"
                  variant="ghost"
                  aria-label={`Move ${f.label} down`}
                  disabled={i === live.length - 1}
                  onClick={() => void reorderFieldDefs(swapped(live, i, 1).map((x) => x.id!))}
                >
                  <ArrowDown size={14} />
                </Button>
                <div className="min-w-0 flex-1 px-1">
                  <div className="flex items-center gap-1.5">
                    {f.type === 'calculated' && <Sigma size={13} aria-label="formula" className="text-muted-foreground" />}
                    <span className="truncate">{f.label}</span>
                    {f.required && <span className="rounded bg-secondary px-1 text-[10px] text-muted-foreground">required</span>}
                  </div>
                  <div className="truncate text-xs text-muted-foreground">{fieldLine(f)}</div>
                </div>
                <Button size="sm" variant="ghost" aria-label={`Edit ${f.label}`} onClick={() => setEditing({ field: f, stored: f })}>
                  Edit
                </Button>
                <Button size="sm" variant="ghost" aria-label={`Archive ${f.label}`} onClick={() => void archiveFieldDef(f.id!)}>
                  Archive
                </Button>
              </li>
            ))}
          </ul>
        )}
        <Button size="sm" variant="outline" className="mt-2" onClick={() => setEditing({ field: newField(entity), stored: null })}>
          Add field
        </Button>
      </div>
      {archived.length > 0 && (
        <div className="px-4 py-3">
          <div className="mb-1 text-xs font-medium text-muted-foreground">Archived</div>
          <ul aria-label="Archived fields">
            {archived.map((f) => (
              <li key={f.id} className="flex items-center gap-2 py-0.5 text-sm">
                <span className="flex-1 text-muted-foreground">
                  {f.label} · archived {relativeTime(f.archivedAt!)}
                </span>
                <Button size="sm" variant="ghost" aria-label={`Restore ${f.label}`} onClick={() => void restoreFieldDef(f.id!)}>
                  Restore
                </Button>
              </li>
            ))}
          </ul>
        </div>
      )}
      {editing && <FieldDialog key={editing.stored?.id ?? 'new'} initial={editing.field} stored={editing.stored} onClose={() => setEditing(null)} />}
    </Section>
  );
}

type Check = { state: 'waiting' } | { state: 'ok'; type: string } | { state: 'error'; message: string; start: number; end: number };

const waiting: Check = { state: 'waiting' };

/** The formula's live check: 120 ms after the last change, newest answer only. */
function useFormulaCheck(on: boolean, entity: FieldEntity, expression: string, key: string | null): Check {
  const check = useLatest(
    on
      ? async (): Promise<Check> => {
          const a = (await api.expressionCheck(entity, expression, key ?? undefined)) as CheckAnswer;
          return a.error ? { state: 'error', ...a.error } : { state: 'ok', type: String(a.type ?? '') };
        }
      : null,
    [on, entity, expression, key],
    { defer: 120, reset: true },
  );
  return check ?? waiting;
}

function FieldDialog({ initial, stored, onClose }: { initial: EditedField; stored: EditedField | null; onClose: () => void }) {
  const [f, setF] = useState(initial);
  const [choice, setChoice] = useState('');
  const [preview, setPreview] = useState<Preview | null>(null);
  const [busy, setBusy] = useState(false);
  const formula = f.type === 'calculated';
  const check = useFormulaCheck(formula, f.entity, f.expression ?? '', stored ? stored.key : null);
  const edit = (next: EditedField) => {
    setF(next);
    setPreview(null);
  };
  const addTyped = (texts: string[]) => edit({ ...f, options: addChoices(f.options, texts) });
  const blank = f.label.trim() === '';
  const formulaBad = formula && check.state !== 'ok';

  const save = async () => {
    if (blank || busy || formulaBad) return;
    const field = { ...f, label: f.label.trim(), groupName: f.groupName?.trim() || null, required: formula ? false : f.required };
    setBusy(true);
    try {
      if (!preview && stored && needsPreview(stored, field)) {
        let p: Preview;
        try {
          p = (await api.fieldDefPreview(stored.id, field as unknown as Record<string, unknown>)) as Preview;
        } catch (e) {
          showError(e);
          return;
        }
        if (p.total > 0) {
          setPreview(p);
          return;
        }
      }
      if (await saveFieldDef(field as unknown as Record<string, unknown>)) onClose();
    } finally {
      setBusy(false);
    }
  };

  const shown = preview ? previewText(preview) : null;
  const title = stored ? `Edit ${f.label.trim() || 'field'}` : `New ${entityLabels[f.entity].singular} field`;
  const description = stored ? `Key: ${stored.key} (never changes, used in formulas)` : 'Fields show in the detail panel, in lists, filters and formulas.';
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={title} description={description} width={520}>
      <form
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label className="flex flex-col gap-1 text-sm">
          Name
          <input autoFocus className={fieldClass} placeholder="e.g. Industry" value={f.label} onChange={(e) => edit({ ...f, label: e.target.value })} />
        </label>
        <label className="flex flex-col gap-1 text-sm">
          Type
          <select aria-label="Type" className={fieldClass} value={f.type} onChange={(e) => edit(withType(f, e.target.value))}>
            {typeOptions(stored ? stored.type : null).map((o) => (
              <option key={o.type} value={o.type} disabled={o.disabled}>
                {o.label}
              </option>
            ))}
          </select>
        </label>
        {isChoiceType(f.type) && (
          <div className="flex flex-col gap-1 text-sm">
            <span id="field-choices">Choices</span>
            <div className="flex flex-wrap gap-1" aria-labelledby="field-choices">
              {f.options.map((o) => (
                <span key={o} className="inline-flex items-center gap-0.5 rounded-md bg-secondary py-0.5 pl-2 pr-0.5 text-xs">
                  {o}
                  <button
                    type="button"
                    aria-label={`Remove ${o}`}
                    className="rounded p-0.5 hover:bg-accent"
                    onClick={() => edit({ ...f, options: f.options.filter((x) => x !== o) })}
                  >
                    <X size={11} />
                  </button>
                </span>
              ))}
            </div>
            <input
              aria-label="Choices"
              className={fieldClass}
              placeholder="Type a choice and press Enter"
              value={choice}
              onChange={(e) => {
                const { add, rest } = splitChoices(e.target.value);
                if (add.length) addTyped(add);
                setChoice(rest);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  addTyped([choice]);
                  setChoice('');
                }
              }}
              onBlur={() => {
                if (!choice.trim()) return;
                addTyped([choice]);
                setChoice('');
              }}
            />
          </div>
        )}
        {formula && (
          <div className="flex flex-col gap-1 text-sm">
            <label className="flex flex-col gap-1">
              Formula
              <textarea
                rows={3}
                className={cn(fieldClass, 'h-auto py-1 font-mono text-xs')}
                placeholder="e.g. if(value > 10000, 'Large', 'Small')"
                value={f.expression ?? ''}
                onChange={(e) => edit({ ...f, expression: e.target.value })}
              />
            </label>
            <p className="text-xs text-muted-foreground">
              Use field names, numbers, 'text', + - * / %, = != &lt; &gt; &lt;= &gt;=, and, or, not, and if, coalesce, round, abs, min, max, concat, lower, upper, len, days_since,
              days_until, now.
            </p>
            {check.state === 'error' && (
              <div className="rounded-md border border-destructive/40 bg-destructive/5 px-2 py-1.5 text-xs">
                <div role="alert" className="text-destructive">
                  {check.message}
                </div>
                <FormulaMark expression={f.expression ?? ''} start={check.start} end={check.end} />
              </div>
            )}
            {check.state === 'ok' && <p className="text-xs text-success">{goodFormula(check.type)}</p>}
          </div>
        )}
        <label className="flex flex-col gap-1 text-sm">
          Group
          <input className={fieldClass} placeholder="Details" value={f.groupName ?? ''} onChange={(e) => edit({ ...f, groupName: e.target.value || null })} />
          <span className="text-xs text-muted-foreground">Fields with the same group show together in the detail panel.</span>
        </label>
        {!formula && (
          <div className="flex items-center justify-between text-sm">
            Required
            <Toggle label="Required" checked={f.required} onChange={(v) => edit({ ...f, required: v })} />
          </div>
        )}
        <div className="flex items-center justify-between text-sm">
          Show as a list column
          <Toggle label="Show as a list column" checked={f.showInList} onChange={(v) => edit({ ...f, showInList: v })} />
        </div>
        {shown && (
          <div role="status" className={cn('rounded-md border px-3 py-2 text-xs', shown.warn ? 'border-warning/50 bg-warning/10' : 'border-border bg-secondary')}>
            {shown.text}
          </div>
        )}
        <div className="mt-2 flex justify-end gap-2">
          <Button variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <SubmitButton disabled={busy || blank || formulaBad}>{preview ? 'Change type' : 'Save'}</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}

function FormulaMark({ expression, start, end }: { expression: string; start: number; end: number }) {
  const [before, marked, after] = markSpan(expression, start, end);
  return (
    <pre className="mt-1 whitespace-pre-wrap font-mono text-foreground">
      {before}
      <mark className="rounded-sm bg-destructive/25 text-foreground">{marked}</mark>
      {after}
    </pre>
  );
}
