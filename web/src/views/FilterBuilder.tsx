import { Fragment, useMemo, useState } from 'react';
import { Popover } from 'radix-ui';
import { Plus, X } from 'lucide-react';
import { dayLabel } from '../format/dates';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import {
  addFilter,
  addOr,
  choicesFor,
  chosenList,
  dateChoices,
  editorFor,
  isGroup,
  newCondition,
  numberText,
  operatorLabels,
  operatorsFor,
  readChoice,
  readDateValue,
  readDays,
  readNumber,
  removeCondition,
  setCondition,
  sortable,
  toggleChoice,
  withOperator,
  type CatalogField,
  type Condition,
  type FilterItem,
  type SortKey,
} from './conditions';
import { chooseSortField } from './viewState';

const control = 'h-7 rounded-md border border-input bg-background px-1.5 text-xs outline-none focus:ring-2 focus:ring-ring';

interface Props {
  catalog: CatalogField[];
  filters: FilterItem[];
  /** Without a sort (and `onSort`) the popover offers no sorting. */
  sort?: SortKey[];
  onFilters: (filters: FilterItem[]) => void;
  onSort?: (sort: SortKey[]) => void;
}

/** The "Filter" button and its popover: conditions joined by "and", "or" groups, and the sort. */
export function FilterBuilder({ catalog, filters, sort, onFilters, onSort }: Props) {
  const n = filters.length;
  const first = catalog[0];
  const byKey = useMemo(() => new Map(catalog.map((f) => [f.key, f])), [catalog]);
  return (
    <Popover.Root>
      <Popover.Trigger asChild>
        <Button size="sm" variant={n > 0 ? 'default' : 'ghost'} data-active={n > 0 || undefined} className={cn(n > 0 && 'bg-accent font-medium text-brand')}>
          {n > 0 ? `Filter · ${n}` : 'Filter'}
        </Button>
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Content
          aria-label="Filters"
          align="start"
          sideOffset={6}
          className="z-50 max-h-[70vh] w-[560px] max-w-[95vw] overflow-y-auto rounded-lg border border-border bg-popover p-3 text-xs text-foreground shadow-lg"
        >
          {n === 0 ? (
            <p className="py-2 text-muted-foreground">No filters yet, so every record is in this list</p>
          ) : (
            <div className="flex flex-col gap-1.5">
              {filters.map((item, i) => (
                <Fragment key={i}>
                  {i > 0 && <span className="text-muted-foreground">and</span>}
                  {isGroup(item) ? (
                    <div role="group" aria-label="Any of" className="flex flex-col gap-1.5 rounded-md border border-border p-2">
                      {item.or.map((c, k) => (
                        <Fragment key={k}>
                          {k > 0 && <span className="text-muted-foreground">or</span>}
                          <ConditionRow
                            field={byKey.get(c.field)}
                            catalog={catalog}
                            c={c}
                            onChange={(next) => onFilters(setCondition(filters, i, k, next))}
                            onRemove={() => onFilters(removeCondition(filters, i, k))}
                          />
                        </Fragment>
                      ))}
                      {first && (
                        <Button size="sm" variant="ghost" className="self-start" onClick={() => onFilters(addOr(filters, i, first))}>
                          Or
                        </Button>
                      )}
                    </div>
                  ) : (
                    <ConditionRow
                      field={byKey.get(item.field)}
                      catalog={catalog}
                      c={item}
                      onChange={(next) => onFilters(setCondition(filters, i, 0, next))}
                      onRemove={() => onFilters(removeCondition(filters, i))}
                      onOr={first ? () => onFilters(addOr(filters, i, first)) : undefined}
                    />
                  )}
                </Fragment>
              ))}
            </div>
          )}
          <div className="mt-3 flex flex-wrap items-center gap-2 border-t border-border pt-3">
            {first && (
              <Button size="sm" variant="outline" onClick={() => onFilters(addFilter(filters, first))}>
                <Plus size={12} />
                Add filter
              </Button>
            )}
            <span className="ml-auto" />
            {sort && onSort && <SortControls catalog={catalog} sort={sort} onSort={onSort} />}
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}

function SortControls({ catalog, sort, onSort }: { catalog: CatalogField[]; sort: SortKey[]; onSort: (s: SortKey[]) => void }) {
  const key = sort[0];
  return (
    <>
      <label className="flex items-center gap-1">
        Sort by
        <select aria-label="Sort by" className={control} value={key?.field ?? ''} onChange={(e) => onSort(chooseSortField(sort, e.target.value))}>
          <option value="">Default</option>
          {catalog.filter(sortable).map((f) => (
            <option key={f.key} value={f.key}>
              {f.label}
            </option>
          ))}
          {/* A saved sort on a field the catalogue no longer lists still shows. */}
          {key && !catalog.some((f) => f.key === key.field) && <option value={key.field}>{key.field}</option>}
        </select>
      </label>
      {key && (
        <select aria-label="Direction" className={control} value={key.desc ? 'desc' : 'asc'} onChange={(e) => onSort([{ field: key.field, desc: e.target.value === 'desc' }])}>
          <option value="asc">Ascending</option>
          <option value="desc">Descending</option>
        </select>
      )}
    </>
  );
}

interface RowProps {
  field: CatalogField | undefined;
  catalog: CatalogField[];
  c: Condition;
  onChange: (c: Condition) => void;
  onRemove: () => void;
  onOr?: () => void;
}

function ConditionRow({ field, catalog, c, onChange, onRemove, onOr }: RowProps) {
  // A condition on a field the catalogue lacks (archived meanwhile) still shows, as text.
  const f: CatalogField = field ?? { key: c.field, label: c.field, kind: 'text' };
  const ops = operatorsFor(f.kind);
  return (
    <div role="group" aria-label={`${f.label} ${operatorLabels[c.op] ?? c.op}`} className="flex flex-wrap items-center gap-1.5">
      <select
        aria-label="Field"
        className={control}
        value={c.field}
        onChange={(e) => {
          const next = catalog.find((x) => x.key === e.target.value);
          if (next) onChange(newCondition(next));
        }}
      >
        {!field && <option value={c.field}>{c.field}</option>}
        {catalog.map((x) => (
          <option key={x.key} value={x.key}>
            {x.label}
          </option>
        ))}
      </select>
      <select aria-label="Condition" className={control} value={c.op} onChange={(e) => onChange(withOperator(c, e.target.value))}>
        {!ops.includes(c.op) && <option value={c.op}>{operatorLabels[c.op] ?? c.op}</option>}
        {ops.map((op) => (
          <option key={op} value={op}>
            {operatorLabels[op]}
          </option>
        ))}
      </select>
      <ValueEditor field={f} c={c} onChange={onChange} />
      <span className="ml-auto flex items-center gap-1">
        {onOr && (
          <Button size="sm" variant="ghost" onClick={onOr}>
            Or
          </Button>
        )}
        <Button size="icon" variant="ghost" aria-label="Remove condition" onClick={onRemove}>
          <X size={12} />
        </Button>
      </span>
    </div>
  );
}

function ValueEditor({ field, c, onChange }: { field: CatalogField; c: Condition; onChange: (c: Condition) => void }) {
  const tags = useApp((s) => s.tags);
  const companies = useApp((s) => s.companies);
  const choices = useMemo(() => choicesFor(field, { tags: tags.values(), companies: companies.values() }), [field, tags, companies]);
  const set = (value: unknown) => onChange({ ...c, value });
  switch (editorFor(field.kind, c.op, !!choices)) {
    case 'none':
      return null;
    case 'days':
      return (
        <span className="flex items-center gap-1">
          <TypedValue label="Days" value={c.value} read={(t) => readDays(t)} show={(v) => numberText(v, false)} onChange={set} className="w-14" inputMode="numeric" />
          days
        </span>
      );
    case 'chips': {
      const chosen = chosenList(c.value);
      return (
        <span className="flex flex-wrap gap-1">
          {choices!.map(([v, label]) => (
            <button
              key={v}
              type="button"
              aria-pressed={chosen.includes(v)}
              onClick={() => set(toggleChoice(c.value, v))}
              className={cn('rounded-full border px-2 py-0.5', chosen.includes(v) ? 'border-brand bg-brand text-brand-foreground' : 'border-border hover:bg-accent')}
            >
              {label}
            </button>
          ))}
        </span>
      );
    }
    case 'select': {
      const v = c.value === undefined || c.value === null ? '' : String(c.value);
      return (
        <select aria-label="Value" className={cn(control, 'max-w-48')} value={v} onChange={(e) => set(readChoice(field.kind, e.target.value))}>
          {!choices!.some(([x]) => x === v) && <option value={v}>{v}</option>}
          {choices!.map(([x, label]) => (
            <option key={x} value={x}>
              {label}
            </option>
          ))}
        </select>
      );
    }
    case 'date': {
      const options = dateChoices(c.value, (s) => dayLabel(s));
      const v = c.value === undefined || c.value === null ? '' : String(c.value);
      return (
        <select aria-label="Date" className={control} value={v} onChange={(e) => set(readDateValue(e.target.value))}>
          {v === '' && <option value="" />}
          {options.map(([x, label]) => (
            <option key={x} value={x}>
              {label}
            </option>
          ))}
        </select>
      );
    }
    case 'number':
    case 'money': {
      const money = field.kind === 'currency';
      // Unreadable text is kept as typed, so the backend's refusal names it.
      return (
        <TypedValue
          label="Value"
          placeholder="0"
          inputMode="decimal"
          value={c.value}
          read={(t) => readNumber(t, money) ?? t}
          show={(v) => numberText(v, money)}
          onChange={set}
          className="w-28"
        />
      );
    }
    default:
      return (
        <TypedValue
          label="Value"
          placeholder="Value"
          value={c.value}
          read={(t) => t}
          show={(v) => (v === undefined || v === null ? '' : String(v))}
          onChange={set}
          className="w-40"
        />
      );
  }
}

/** A text field that keeps what is typed while storing its reading; a value changed elsewhere (Revert) shows anew. */
function TypedValue({
  label,
  value,
  read,
  show,
  onChange,
  className,
  ...rest
}: {
  label: string;
  value: unknown;
  read: (text: string) => unknown;
  show: (value: unknown) => string;
  onChange: (value: unknown) => void;
  className?: string;
  placeholder?: string;
  inputMode?: 'decimal' | 'numeric';
}) {
  const [text, setText] = useState(() => show(value));
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(show(value));
  }
  return (
    <input
      aria-label={label}
      className={cn(control, className)}
      value={text}
      onChange={(e) => {
        const v = read(e.target.value);
        setText(e.target.value);
        setSeen(v);
        onChange(v);
      }}
      {...rest}
    />
  );
}
