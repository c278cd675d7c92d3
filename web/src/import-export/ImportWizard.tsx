import { useEffect, useMemo, useState } from 'react';
import { motion } from 'motion/react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { onEvent, pickFiles } from '../backend/transport';
import { saveFieldDef } from '../actions/records';
import type { Bootstrap, LooseRecord } from '../api/types';
import { importDescription } from '../platform';
import { appStore, applyBootstrap, useApp } from '../store/appStore';
import { durations, springs } from '../theme/motion';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { Tip } from '../ui/tip';
import {
  autoMapCustom,
  builtInColumns,
  builtInFields,
  canImport,
  columnLabel,
  duplicateNotice,
  duplicateTip,
  mapCustom,
  mapDescription,
  previewName,
  progressOf,
  readMapping,
  resultLine,
  type BuiltInKey,
  type DuplicateReport,
  type ImportResult,
  type Mapping,
  type Preview,
} from './importExport';
import { useLatest } from '../records/useLatest';

type Step = 'pick' | 'map' | 'running' | 'done';
type Policy = 'skip' | 'update' | 'create';

const policies: [Policy, string, string][] = [
  ['skip', 'Skip', 'Keep the existing contact'],
  ['update', 'Update', 'Fill in the existing contact'],
  ['create', 'Create', 'Add a second contact'],
];

const select = 'h-7 w-full rounded-md border border-input bg-background px-1.5 text-xs outline-none focus:ring-2 focus:ring-ring';

// The last duplicate policy chosen, kept while the window is open.
let lastPolicy: Policy = 'skip';

/** "Import contacts": pick a file, map its columns, check duplicates, run in one transaction. */
export function ImportWizard() {
  const open = useApp((s) => s.importOpen);
  const fieldDefs = useApp((s) => s.fieldDefs);
  const [step, setStep] = useState<Step>('pick');
  const [path, setPath] = useState<string | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [mapping, setMapping] = useState<Mapping | null>(null);
  const [policy, setPolicyState] = useState<Policy>(lastPolicy);
  const [progress, setProgress] = useState(0);
  const [result, setResult] = useState<ImportResult | null>(null);

  const customFields = useMemo(
    () =>
      (fieldDefs as (LooseRecord & { entity?: string; key?: string; label?: string; type?: string; archivedAt?: number | null; position?: number })[])
        .filter((d) => d.entity === 'contact' && !d.archivedAt && d.type !== 'calculated')
        .sort((a, b) => (a.position ?? 0) - (b.position ?? 0))
        .map((d) => ({ key: String(d.key), label: String(d.label) })),
    [fieldDefs],
  );

  useEffect(() => {
    if (!open) return;
    setStep('pick');
    setPath(null);
    setPreview(null);
    setMapping(null);
    setResult(null);
    setProgress(0);
    setPolicyState(lastPolicy);
  }, [open]);

  // The duplicate check follows the path and mapping, 250 ms after their last change; a failed
  // check shows no notice, and another file's report is not shown.
  const checked = useLatest(
    step === 'map' && path && mapping
      ? () =>
          api.importDuplicates(path, mapping).then(
            (r) => ({ path, report: r as DuplicateReport }),
            () => null,
          )
      : null,
    [step, path, mapping],
    { defer: 250 },
  );
  const dupes = checked && checked.path === path ? checked.report : null;

  useEffect(() => {
    if (step !== 'running') return;
    const off = onEvent('import:progress', ({ payload }) => {
      const p = payload as { done?: number; total?: number } | null;
      if (p && typeof p.done === 'number' && typeof p.total === 'number') setProgress(progressOf({ done: p.done, total: p.total }));
    });
    return () => void off.then((f) => f());
  }, [step]);

  const close = () => {
    if (step === 'running') return;
    appStore.setState({ importOpen: false });
  };

  const choose = async () => {
    const picked = await pickFiles({ filters: [{ name: 'Contacts', extensions: ['csv', 'vcf'] }] });
    const p = typeof picked === 'string' ? picked : null;
    if (!p) return;
    try {
      const raw = (await api.importPreview(p)) as Omit<Preview, 'mapping'> & { mapping: Partial<Mapping> };
      const proposed = readMapping(raw.mapping);
      const pv: Preview = { headers: raw.headers ?? [], rows: raw.rows ?? [], total: raw.total ?? 0, mapping: proposed, preset: raw.preset ?? null };
      setPath(p);
      setPreview(pv);
      setMapping(autoMapCustom(proposed, pv.headers, customFields));
      setStep('map');
    } catch (e) {
      showError(e, 'Could not read that file');
    }
  };

  const run = async () => {
    if (!path || !mapping) return;
    setProgress(0);
    setStep('running');
    try {
      const r = (await api.importRun(path, mapping, policy)) as ImportResult;
      setProgress(1);
      setResult(r);
      setStep('done');
      try {
        applyBootstrap((await api.bootstrap()) as Bootstrap);
      } catch (e) {
        showError(e);
      }
    } catch (e) {
      showError(e);
      setStep('map');
    }
  };

  const newField = async (col: number) => {
    if (!preview) return;
    const label = columnLabel(preview.headers, col);
    if (!(await saveFieldDef({ id: null, entity: 'contact', key: '', label, type: 'text' }))) return;
    const made = (appStore.getState().fieldDefs as LooseRecord[]).find((d) => d.entity === 'contact' && d.label === label && !d.archivedAt);
    if (made) setMapping((m) => (m ? mapCustom(m, col, String(made.key)) : m));
  };

  const setPolicy = (p: Policy) => {
    lastPolicy = p;
    setPolicyState(p);
  };

  const description =
    step === 'pick'
      ? importDescription
      : step === 'map'
        ? mapDescription(preview?.total ?? 0, preview?.preset ?? null)
        : step === 'running'
          ? 'Importing in one step; nothing is saved unless it all succeeds.'
          : 'Import finished';

  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()} title="Import contacts" description={description} width={step === 'map' ? 760 : 480}>
      {step === 'pick' && (
        <button
          type="button"
          onClick={() => void choose()}
          className="flex h-28 w-full items-center justify-center rounded-lg border-2 border-dashed border-border text-sm hover:bg-accent"
        >
          Choose a .csv or .vcf file
        </button>
      )}
      {(step === 'map' || step === 'running') && preview && mapping && (
        <MapStep
          preview={preview}
          mapping={mapping}
          setMapping={setMapping}
          customFields={customFields}
          onNewField={(c) => void newField(c)}
          dupes={dupes}
          policy={policy}
          setPolicy={setPolicy}
          running={step === 'running'}
          progress={progress}
          onBack={() => setStep('pick')}
          onRun={() => void run()}
        />
      )}
      {step === 'done' && result && (
        <div className="flex flex-col items-center gap-3 py-4 text-sm">
          <svg width="40" height="40" viewBox="0 0 24 24" aria-hidden className="text-brand">
            <motion.path
              d="M5 12.5l4.5 4.5L19 7.5"
              fill="none"
              stroke="currentColor"
              strokeWidth={2.5}
              strokeLinecap="round"
              strokeLinejoin="round"
              initial={{ pathLength: 0 }}
              animate={{ pathLength: 1 }}
              transition={{ duration: durations.base }}
            />
          </svg>
          <p>{resultLine(result)}</p>
          <Button variant="primary" onClick={close}>
            Done
          </Button>
        </div>
      )}
    </Dialog>
  );
}

interface MapProps {
  preview: Preview;
  mapping: Mapping;
  setMapping: (m: Mapping) => void;
  customFields: { key: string; label: string }[];
  onNewField: (col: number) => void;
  dupes: DuplicateReport | null;
  policy: Policy;
  setPolicy: (p: Policy) => void;
  running: boolean;
  progress: number;
  onBack: () => void;
  onRun: () => void;
}

function MapStep({ preview, mapping, setMapping, customFields, onNewField, dupes, policy, setPolicy, running, progress, onBack, onRun }: MapProps) {
  const cols = preview.headers.map((_, i) => i);
  const used = builtInColumns(mapping);
  const others = cols.filter((i) => !used.has(i));
  const notice = duplicateNotice(dupes);
  const flagged = new Map((dupes?.samples ?? []).map((s) => [s.row, s]));
  const read = (row: string[], i: number | null) => (i === null ? '' : (row[i] ?? ''));
  const total = `${preview.total.toLocaleString()} ${preview.total === 1 ? 'row' : 'rows'}`;

  return (
    <fieldset disabled={running} className="space-y-4 text-xs">
      <div role="group" aria-label="Contact fields" className="grid grid-cols-3 gap-x-3 gap-y-2">
        {builtInFields.map(([key, label]) => (
          <label key={key} className="flex flex-col gap-1">
            <span className="text-muted-foreground">{label}</span>
            <select
              aria-label={label}
              className={select}
              value={mapping[key] === null ? '' : String(mapping[key])}
              onChange={(e) => setMapping({ ...mapping, [key as BuiltInKey]: e.target.value === '' ? null : Number(e.target.value) })}
            >
              <option value="">Don’t import</option>
              {cols.map((i) => (
                <option key={i} value={i}>
                  {columnLabel(preview.headers, i)}
                </option>
              ))}
            </select>
          </label>
        ))}
      </div>
      {others.length > 0 && (
        <section aria-label="Other columns" className="space-y-2">
          <h3 className="font-medium">Other columns</h3>
          <div className="grid grid-cols-3 gap-x-3 gap-y-2">
            {others.map((i) => {
              const header = columnLabel(preview.headers, i);
              const current = Object.entries(mapping.custom).find(([, c]) => c === i)?.[0] ?? '';
              return (
                <label key={i} className="flex flex-col gap-1">
                  <span className="truncate text-muted-foreground">{header}</span>
                  <select
                    aria-label={header}
                    className={select}
                    value={current}
                    onChange={(e) => {
                      const v = e.target.value;
                      if (v === '\u0000new') onNewField(i);
                      else setMapping(mapCustom(mapping, i, v || null));
                    }}
                  >
                    <option value="">Don’t import</option>
                    {customFields.map((f) => (
                      <option key={f.key} value={f.key} disabled={f.key in mapping.custom && mapping.custom[f.key] !== i}>
                        {f.label}
                      </option>
                    ))}
                    <option value={'\u0000new'}>New field “{header}”</option>
                  </select>
                </label>
              );
            })}
          </div>
        </section>
      )}
      {notice && <p className="rounded-md bg-amber-500/10 px-3 py-2 text-amber-700 dark:text-amber-300">{notice}</p>}
      <div className="max-h-52 overflow-auto rounded-md border border-border">
        <table className="w-full text-left" aria-label="Preview">
          <thead className="sticky top-0 bg-popover text-muted-foreground">
            <tr>
              {['Name', 'Email', 'Company', 'Phone', 'Tags'].map((h) => (
                <th key={h} className="px-2 py-1 font-medium">
                  {h}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {preview.rows.map((row, r) => {
              const name = previewName(row, mapping);
              const dupe = flagged.get(r);
              const tr = (
                <tr key={r} className={cn('border-t border-border', dupe && 'bg-amber-500/10')}>
                  <td className={cn('px-2 py-1', !name && 'text-destructive')}>{name || 'no name, skipped'}</td>
                  <td className="px-2 py-1">{read(row, mapping.email)}</td>
                  <td className="px-2 py-1">{read(row, mapping.company)}</td>
                  <td className="px-2 py-1">{read(row, mapping.phone)}</td>
                  <td className="px-2 py-1">{read(row, mapping.tags)}</td>
                </tr>
              );
              return dupe ? (
                <Tip key={r} text={duplicateTip(dupe)}>
                  {tr}
                </Tip>
              ) : (
                tr
              );
            })}
          </tbody>
        </table>
      </div>
      <div className="flex items-center gap-3">
        <span>When the email already exists</span>
        <div role="radiogroup" aria-label="When the email already exists" className="flex gap-1 rounded-lg bg-secondary p-0.5">
          {policies.map(([p, label, tip]) => (
            <Tip key={p} text={tip}>
              <button
                type="button"
                role="radio"
                aria-checked={policy === p}
                className={cn('rounded-md px-2.5 py-1', policy === p ? 'bg-background shadow-sm' : 'text-muted-foreground')}
                onClick={() => setPolicy(p)}
              >
                {label}
              </button>
            </Tip>
          ))}
        </div>
      </div>
      {running && (
        <div className="h-1.5 overflow-hidden rounded-full bg-secondary" role="progressbar" aria-label="Import progress" aria-valuenow={Math.round(progress * 100)}>
          <motion.div className="h-full origin-left rounded-full bg-brand" initial={{ scaleX: 0 }} animate={{ scaleX: progress }} transition={springs.smooth} />
        </div>
      )}
      <div className="flex justify-end gap-2">
        <Button variant="outline" onClick={onBack}>
          Back
        </Button>
        <Button variant="primary" disabled={!canImport(mapping) || running} onClick={onRun}>
          Import {total}
        </Button>
      </div>
    </fieldset>
  );
}
