import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { DuplicatePair as Pair, Id } from '../api/types';
import { offerUndo } from '../actions/undo';
import { Avatar } from '../records/Avatar';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { Section } from './blocks';
import { reloadStore } from './DataSections';
import { defaultChoices, fieldValue, firstPairs, mergeFields, morePairs, reasonLabel, type Choice, type MergeEntity, type MergeRecord } from './merge';
import { useLatest } from '../records/useLatest';
export type { Pair };

// Possible duplicate contacts and companies: dismiss a pair, or merge it field by field.

const tabs: { entity: MergeEntity; label: string; key: 'contacts' | 'companies' }[] = [
  { entity: 'contact', label: 'Contacts', key: 'contacts' },
  { entity: 'company', label: 'Companies', key: 'companies' },
];

const pairKey = (p: Pair) => `${p.aId}:${p.bId}`;
const grouped = (n: number) => n.toLocaleString('en-US');

export function CleanupSection() {
  const [entity, setEntity] = useState<MergeEntity>('contact');
  const [pairs, setPairs] = useState<Pair[] | null>(null);
  const [shown, setShown] = useState(firstPairs);
  const [review, setReview] = useState<Pair | null>(null);
  const counts = useApp((s) => s.duplicateCounts);
  const scanSeq = useRef(0);

  const scan = useCallback((which: MergeEntity) => {
    const seq = ++scanSeq.current;
    setPairs(null);
    api.duplicatesScan(which).then(
      (list) => seq === scanSeq.current && setPairs(Array.isArray(list) ? (list as Pair[]) : []),
      (e) => {
        if (seq !== scanSeq.current) return;
        setPairs([]);
        showError(e);
      },
    );
  }, []);
  useEffect(() => scan(entity), [entity, scan]);

  const dismiss = useCallback(
    async (p: Pair) => {
      setPairs((list) => list && list.filter((x) => x !== p));
      try {
        await api.duplicatesDismiss(entity, p.aId, p.bId);
      } catch (e) {
        showError(e);
        scan(entity);
      }
    },
    [entity, scan],
  );

  const merged = useCallback((p: Pair) => setPairs((list) => list && list.filter((x) => x !== p)), []);

  const list = pairs ?? [];
  return (
    <Section title="Data cleanup" anchor="cleanup">
      <div role="tablist" aria-label="Record type" className="flex gap-1 border-b border-border px-3 pt-2">
        {tabs.map((t) => {
          const n = t.entity === entity && pairs !== null ? pairs.length : counts[t.key];
          return (
            <button
              key={t.entity}
              role="tab"
              type="button"
              aria-selected={t.entity === entity}
              className={cn(
                '-mb-px flex items-center gap-1.5 border-b-2 px-2 pb-2 text-sm',
                t.entity === entity ? 'border-brand font-medium' : 'border-transparent text-muted-foreground',
              )}
              onClick={() => {
                if (t.entity === entity) return;
                setShown(firstPairs);
                setEntity(t.entity);
              }}
            >
              {t.label}
              {n > 0 && <span className="rounded-full bg-secondary px-1.5 text-[11px] tabular-nums">{grouped(n)}</span>}
            </button>
          );
        })}
      </div>
      <div className="px-4 py-3">
        {pairs === null ? (
          <div className="text-muted-foreground">Looking for duplicates…</div>
        ) : list.length === 0 ? (
          <div className="text-muted-foreground">No possible duplicates</div>
        ) : (
          <>
            <ul aria-label="Possible duplicates" className="flex flex-col">
              {list.slice(0, shown).map((p) => (
                <PairRow key={pairKey(p)} pair={p} onReview={setReview} onDismiss={dismiss} />
              ))}
            </ul>
            {list.length > shown && (
              <Button size="sm" variant="ghost" className="mt-2" onClick={() => setShown((n) => n + morePairs)}>
                Show more ({grouped(list.length - shown)} left)
              </Button>
            )}
          </>
        )}
      </div>
      {review && <MergeDialog entity={entity} pair={review} onClose={() => setReview(null)} onMerged={merged} onUndone={() => scan(entity)} />}
    </Section>
  );
}

const PairRow = memo(function PairRow({ pair, onReview, onDismiss }: { pair: Pair; onReview: (p: Pair) => void; onDismiss: (p: Pair) => void }) {
  return (
    <li className="flex items-center gap-3 py-1.5">
      <span className={cn('w-28 shrink-0 text-xs', pair.certain ? 'text-warning' : 'text-muted-foreground')}>{reasonLabel(pair.reason)}</span>
      <span className="min-w-0 flex-1 truncate">
        {pair.aName} and {pair.bName}
      </span>
      <Button size="sm" variant="outline" onClick={() => onReview(pair)}>
        Review
      </Button>
      <Button size="sm" variant="ghost" onClick={() => onDismiss(pair)}>
        Not a duplicate
      </Button>
    </li>
  );
});

const companyName = (id: Id) => appStore.getState().companies.get(id)?.name;

async function readRecord(entity: MergeEntity, id: Id): Promise<MergeRecord> {
  if (entity === 'contact') return (await api.contactGet(id)) as unknown as MergeRecord;
  return (await api.companyGet(id)).company as unknown as MergeRecord;
}

function MergeDialog({ entity, pair, onClose, onMerged, onUndone }: { entity: MergeEntity; pair: Pair; onClose: () => void; onMerged: (p: Pair) => void; onUndone: () => void }) {
  const [swapped, setSwapped] = useState(false);
  const [choices, setChoices] = useState<Record<string, Choice>>({});
  const [busy, setBusy] = useState(false);
  const fields = mergeFields[entity];
  // The parent hands a new onClose on every render; the records are read once per opening.
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const { aId, bId } = pair;

  const records = useLatest(() => Promise.all([readRecord(entity, aId), readRecord(entity, bId)]), [entity, aId, bId], {
    reset: true,
    onError: (e) => {
      showError(e);
      closeRef.current();
    },
  });

  const [kept, other] = useMemo(() => {
    if (!records) return [null, null];
    return swapped ? [records[1], records[0]] : records;
  }, [records, swapped]);

  useEffect(() => {
    if (kept && other) setChoices(defaultChoices(fields, kept, other, companyName));
  }, [kept, other, fields]);

  const name = (r: MergeRecord) => String(r.name ?? '');
  const merge = async () => {
    if (!kept || !other) return;
    setBusy(true);
    try {
      const mergeId = (await api.duplicatesMerge(entity, kept.id, other.id, choices)) as Id;
      await reloadStore().catch(showError);
      offerUndo(`merged ${name(other)} into ${name(kept)}`, async () => {
        await api.duplicatesUnmerge(mergeId);
        await reloadStore();
        onUndone();
      });
      onMerged(pair);
      onClose();
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  const what = entity === 'contact' ? 'contacts' : 'companies';
  const moves = entity === 'contact' ? 'Tags are combined, and deals, follow-ups and activity move to the kept contact.' : 'Contacts and deals move to the kept company.';
  const kind = entity === 'contact' ? 'person' : 'company';
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={`Merge ${what}`} description={`Choose the value to keep for each field. ${moves} You can undo this.`} width={640}>
      {!kept || !other ? (
        <div className="py-6 text-center text-muted-foreground">Loading…</div>
      ) : (
        <table className="w-full table-fixed border-collapse text-sm">
          <thead>
            <tr className="text-left text-xs text-muted-foreground">
              <th className="w-24 pb-2 font-normal" />
              <th className="pb-2 font-normal">
                <span className="inline-flex items-center gap-1.5">
                  <Avatar name={name(kept)} kind={kind} size="xs" />
                  Keep · {name(kept)}
                </span>
              </th>
              <th className="pb-2 font-normal">
                <span className="inline-flex items-center gap-1.5">
                  <Avatar name={name(other)} kind={kind} size="xs" />
                  Merge in · {name(other)}
                </span>
              </th>
            </tr>
          </thead>
          <tbody>
            {fields.map((f) => {
              const keptValue = fieldValue(kept, f.key, companyName);
              const otherValue = fieldValue(other, f.key, companyName);
              return (
                <tr key={f.key} role="radiogroup" aria-label={f.label} className="border-t border-border">
                  <td className="py-1.5 text-muted-foreground">{f.label}</td>
                  <ChoiceCell field={f.key} value={keptValue} choice="survivor" choices={choices} setChoices={setChoices} />
                  <ChoiceCell field={f.key} value={otherValue} choice="loser" choices={choices} setChoices={setChoices} disabled={otherValue === ''} />
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <div className="mt-5 flex items-center gap-2">
        <Button variant="ghost" size="sm" disabled={!kept} onClick={() => setSwapped((s) => !s)}>
          Swap which record is kept
        </Button>
        <div className="flex-1" />
        <Button variant="outline" onClick={onClose}>
          Cancel
        </Button>
        <Button variant="primary" disabled={!kept || busy} onClick={() => void merge()}>
          Merge
        </Button>
      </div>
    </Dialog>
  );
}

function ChoiceCell({
  field,
  value,
  choice,
  choices,
  setChoices,
  disabled,
}: {
  field: string;
  value: string;
  choice: Choice;
  choices: Record<string, Choice>;
  setChoices: (f: (c: Record<string, Choice>) => Record<string, Choice>) => void;
  disabled?: boolean;
}) {
  return (
    <td className="py-1.5 pr-2">
      <label className={cn('flex min-w-0 items-center gap-2', disabled && 'opacity-60')}>
        <input
          type="radio"
          name={`merge-${field}`}
          aria-label={`${choice === 'survivor' ? 'Keep' : 'Merge in'}: ${value || 'empty'}`}
          checked={choices[field] === choice}
          disabled={disabled}
          onChange={() => setChoices((c) => ({ ...c, [field]: choice }))}
        />
        {value ? <span className="truncate">{value}</span> : <span className="text-muted-foreground/60">empty</span>}
      </label>
    </td>
  );
}
