import { useMemo, useState } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { Plus, X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { useApp } from '../store/appStore';
import { transitions } from '../theme/motion';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { fieldClass } from '../shell/blocks';
import { FilterBuilder } from '../views/FilterBuilder';
import { useFieldCatalog } from '../views/useFieldCatalog';
import {
  actionChoices,
  actionDefaults,
  capitalised,
  chooseRecord,
  chooseTrigger,
  configDays,
  configInt,
  editable,
  isTimeTrigger,
  lifecycles,
  onlyIfText,
  previewText,
  quoteStatuses,
  readDaysText,
  ruleKind,
  ruleReady,
  stageChoices,
  triggers,
  type RecordKind,
  type Rule,
  type RuleAction,
  type RulePreview,
} from './rules';

// The rule editor: trigger, filters, actions and a dry run that changes nothing.

const select = cn(fieldClass, 'min-w-0');

export function RuleEditor({ rule, onSaved, onClose }: { rule: Rule; onSaved: (r: Rule) => void; onClose: () => void }) {
  const [draft, setDraftState] = useState<Rule>(() => editable(rule));
  const [nextKey, setNextKey] = useState(rule.actions.length);
  const [preview, setPreview] = useState<RulePreview | null>(null);
  const [busy, setBusy] = useState(false);
  // Stable row keys, so a removed action animates out in its own place.
  const [keys, setKeys] = useState<number[]>(() => draft.actions.map((_, i) => i));
  const pipelines = useApp((s) => s.pipelines);
  const stages = useApp((s) => s.stages);
  const tags = useApp((s) => s.tags);
  const stageList = useMemo(() => stageChoices(pipelines, stages), [pipelines, stages]);
  const tagList = useMemo(() => [...tags.values()].sort((a, b) => a.name.localeCompare(b.name)), [tags]);
  const kind = ruleKind(draft);
  const catalog = useFieldCatalog(kind);
  const ready = ruleReady(draft);

  // Every edit makes the shown preview stale.
  const setDraft = (next: Rule | ((r: Rule) => Rule)) => {
    setDraftState(next);
    setPreview(null);
  };
  const setConfig = (triggerConfig: Rule['triggerConfig']) => setDraft((d) => ({ ...d, triggerConfig }));
  const setAction = (i: number, a: RuleAction) => setDraft((d) => ({ ...d, actions: d.actions.map((x, j) => (j === i ? a : x)) }));

  const runPreview = async () => {
    try {
      setPreview((await api.rulePreview({ ...draft })) as unknown as RulePreview);
    } catch (e) {
      showError(e);
    }
  };

  const submit = async () => {
    if (!ready || busy) return;
    setBusy(true);
    try {
      const saved = (await api.ruleSave({ ...draft })) as unknown as Rule;
      onSaved(saved);
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  const stageId = configInt(draft, 'stage_id');
  const tagId = configInt(draft, 'tag_id');
  const status = typeof draft.triggerConfig?.status === 'string' ? draft.triggerConfig.status : 'accepted';

  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={rule.id !== null ? `Edit ${rule.name.trim() || 'rule'}` : 'New rule'}
      description="When something happens, and the record matches your filters, do these things. Rules start switched off until you turn them on."
      width={680}
    >
      {/* The days fields read "-3" as 0 themselves; the browser must not block saving over it. */}
      <form
        noValidate
        className="flex flex-col gap-4 text-sm"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label className="flex flex-col gap-1">
          Name
          <input
            autoFocus
            className={fieldClass}
            placeholder="e.g. Proposal sent: follow up in 3 days"
            value={draft.name}
            onChange={(e) => setDraft((d) => ({ ...d, name: e.target.value }))}
          />
        </label>

        <fieldset className="flex flex-col gap-1">
          <legend className="mb-1 font-medium">When</legend>
          <div className="flex flex-wrap items-center gap-2">
            <select aria-label="Trigger" className={select} value={draft.trigger} onChange={(e) => setDraft((d) => chooseTrigger(d, e.target.value))}>
              {!triggers.some((t) => t.value === draft.trigger) && <option value={draft.trigger}>{draft.trigger}</option>}
              {triggers.map((t) => (
                <option key={t.value} value={t.value}>
                  {t.label}
                </option>
              ))}
            </select>
            {draft.trigger === 'deal_stage_entered' && (
              <select aria-label="Stage" className={select} value={stageId ?? ''} onChange={(e) => setConfig({ stage_id: Number(e.target.value) })}>
                {stageId === null && (
                  <option value="" disabled>
                    Choose a stage
                  </option>
                )}
                {stageId !== null && !stageList.some((s) => s.id === stageId) && <option value={stageId}>a stage</option>}
                {stageList.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.label}
                  </option>
                ))}
              </select>
            )}
            {draft.trigger === 'contact_tagged' && (
              <select aria-label="Tag" className={select} value={tagId ?? ''} onChange={(e) => setConfig(e.target.value === '' ? null : { tag_id: Number(e.target.value) })}>
                <option value="">Any tag</option>
                {tagId !== null && !tags.has(tagId) && <option value={tagId}>#{tagId}</option>}
                {tagList.map((t) => (
                  <option key={t.id} value={t.id}>
                    {t.name}
                  </option>
                ))}
              </select>
            )}
            {draft.trigger === 'quote_status' && (
              <select aria-label="Status" className={select} value={status} onChange={(e) => setConfig({ status: e.target.value })}>
                {quoteStatuses.map((s) => (
                  <option key={s} value={s}>
                    to {s}
                  </option>
                ))}
              </select>
            )}
            {isTimeTrigger(draft.trigger) && (
              <>
                <span>on a</span>
                <select aria-label="Record" className={select} value={kind} onChange={(e) => setDraft((d) => chooseRecord(d, e.target.value as RecordKind))}>
                  <option value="deal">deal</option>
                  <option value="contact">contact</option>
                </select>
                <span>for</span>
                <DaysField value={configDays(draft)} onChange={(days) => setConfig({ ...(draft.triggerConfig ?? {}), days })} />
                <span>days</span>
              </>
            )}
          </div>
          {isTimeTrigger(draft.trigger) && (
            <p className="text-xs text-muted-foreground">Checked when the app opens and every hour after. Each record is handled once until something happens on it again.</p>
          )}
        </fieldset>

        <fieldset className="flex flex-col gap-1">
          <legend className="mb-1 font-medium">Only if</legend>
          <div className="flex flex-wrap items-center gap-2">
            <span data-only-if>{onlyIfText(kind, draft.conditions.length)}</span>
            <FilterBuilder catalog={catalog} filters={draft.conditions} onFilters={(conditions) => setDraft((d) => ({ ...d, conditions }))} />
          </div>
        </fieldset>

        <fieldset className="flex flex-col gap-2">
          <legend className="mb-1 font-medium">Then</legend>
          <ol aria-label="Actions" className="flex max-h-[40vh] flex-col gap-2 overflow-y-auto">
            <AnimatePresence initial={false}>
              {draft.actions.map((a, i) => (
                <motion.li
                  key={keys[i] ?? -i - 1}
                  aria-label={`Action ${i + 1}`}
                  initial={{ opacity: 0, height: 0 }}
                  animate={{ opacity: 1, height: 'auto' }}
                  exit={{ opacity: 0, height: 0 }}
                  transition={transitions.base}
                  className="flex flex-wrap items-center gap-2"
                >
                  <ActionRow kind={kind} action={a} onChange={(next) => setAction(i, next)} />
                  <Button
                    type="button"
                    size="icon"
                    variant="ghost"
                    aria-label="Remove action"
                    className="ml-auto"
                    onClick={() => {
                      setKeys((k) => k.filter((_, j) => j !== i));
                      setDraft((d) => ({ ...d, actions: d.actions.filter((_, j) => j !== i) }));
                    }}
                  >
                    <X size={14} />
                  </Button>
                </motion.li>
              ))}
            </AnimatePresence>
          </ol>
          <Button
            type="button"
            size="sm"
            variant="outline"
            className="self-start"
            onClick={() => {
              setKeys((k) => [...k, nextKey]);
              setNextKey((n) => n + 1);
              setDraft((d) => ({ ...d, actions: [...d.actions, actionDefaults('create_followup')] }));
            }}
          >
            <Plus size={14} />
            Add action
          </Button>
        </fieldset>

        {preview && (
          <div role="status" aria-label="Preview" className="rounded-md bg-secondary px-3 py-2">
            <p>{previewText(preview, draft)}</p>
            {preview.records.length > 0 && <p className="line-clamp-2 text-xs text-muted-foreground">{preview.records.map(([, name]) => name).join(', ')}</p>}
          </div>
        )}

        <div className="mt-2 flex items-center justify-end gap-2">
          <Button type="button" variant="outline" className="mr-auto" onClick={() => void runPreview()}>
            Preview
          </Button>
          <Button type="button" variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <SubmitButton disabled={!ready || busy}>Save rule</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}

function DaysField({ value, onChange }: { value: number; onChange: (days: number) => void }) {
  // What is typed stays shown; the rule holds its reading.
  const [text, setText] = useState(String(value));
  const [seen, setSeen] = useState(value);
  if (seen !== value) {
    setSeen(value);
    setText(String(value));
  }
  return (
    <input
      aria-label="Days"
      type="number"
      min={0}
      step={1}
      inputMode="numeric"
      className={cn(fieldClass, 'w-16 text-right tabular-nums')}
      value={text}
      onChange={(e) => {
        const days = readDaysText(e.target.value);
        setText(e.target.value);
        setSeen(days);
        onChange(days);
      }}
    />
  );
}

function ActionRow({ kind, action: a, onChange }: { kind: RecordKind; action: RuleAction; onChange: (a: RuleAction) => void }) {
  const pipelines = useApp((s) => s.pipelines);
  const stages = useApp((s) => s.stages);
  const plans = useApp((s) => s.plans);
  const tags = useApp((s) => s.tags);
  const tagNames = useMemo(() => [...tags.values()].map((t) => t.name).sort((x, y) => x.localeCompare(y)), [tags]);
  const stageList = useMemo(() => stageChoices(pipelines, stages), [pipelines, stages]);
  const text = (key: string) => (typeof a[key] === 'string' ? (a[key] as string) : '');
  const num = (key: string) => (typeof a[key] === 'number' ? (a[key] as number) : 0);

  let members = null;
  switch (a.type) {
    case 'create_followup':
      members = (
        <>
          <span>in</span>
          <DaysField value={Math.max(0, num('days'))} onChange={(days) => onChange({ ...a, days })} />
          <span>days</span>
          <input
            aria-label="Follow-up text"
            className={cn(fieldClass, 'min-w-0 flex-1')}
            placeholder="What to do"
            value={text('note')}
            onChange={(e) => onChange({ ...a, note: e.target.value })}
          />
        </>
      );
      break;
    case 'add_tag':
    case 'remove_tag':
      members = (
        <>
          <input
            aria-label="Tag"
            list="rule-tag-names"
            className={cn(fieldClass, 'min-w-0 flex-1')}
            placeholder={tagNames[0] ?? 'client'}
            value={text('tag')}
            onChange={(e) => onChange({ ...a, tag: e.target.value })}
          />
          <datalist id="rule-tag-names">
            {tagNames.map((n) => (
              <option key={n} value={n} />
            ))}
          </datalist>
        </>
      );
      break;
    case 'set_lifecycle':
      members = (
        <select aria-label="Lifecycle" className={select} value={text('value')} onChange={(e) => onChange({ ...a, value: e.target.value })}>
          {lifecycles.map((l) => (
            <option key={l} value={l}>
              {capitalised(l)}
            </option>
          ))}
        </select>
      );
      break;
    case 'start_plan':
      members = (
        <select aria-label="Plan" className={select} value={num('planId') || ''} onChange={(e) => onChange({ ...a, planId: Number(e.target.value) })}>
          <option value="" disabled>
            Choose a plan
          </option>
          {plans.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
      );
      break;
    case 'move_stage':
      members = (
        <select aria-label="Stage" className={select} value={num('stageId') || ''} onChange={(e) => onChange({ ...a, stageId: Number(e.target.value) })}>
          <option value="" disabled>
            Choose a stage
          </option>
          {stageList.map((s) => (
            <option key={s.id} value={s.id}>
              {s.label}
            </option>
          ))}
        </select>
      );
      break;
    case 'log_note':
    case 'notify':
      members = (
        <input
          aria-label="Text"
          className={cn(fieldClass, 'min-w-0 flex-1')}
          placeholder={a.type === 'log_note' ? 'The note' : 'What the notification says'}
          value={text('text')}
          onChange={(e) => onChange({ ...a, text: e.target.value })}
        />
      );
      break;
  }

  return (
    <>
      <select aria-label="Action" className={select} value={a.type} onChange={(e) => onChange(actionDefaults(e.target.value))}>
        {actionChoices(kind).map((t) => (
          <option key={t.type} value={t.type}>
            {t.label}
          </option>
        ))}
      </select>
      {members}
    </>
  );
}
