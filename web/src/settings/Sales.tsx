import { useEffect, useMemo, useState } from 'react';
import { toast } from 'sonner';
import { ArrowDown, ArrowUp, X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id, LooseRecord } from '../api/types';
import { InlineField } from '../records/InlineField';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { fieldClass, Row, Section } from './blocks';
import { fixedSignals, readPoints, removeWeight, setWeight, sourceKey, sourceLabel, weightsText, type Weights } from './scoring';
import { useLatest } from '../records/useLatest';

// Lost reasons and lead-scoring weights.

interface Reason {
  id: Id | null;
  name: string;
  position: number;
}

const asReasons = (list: LooseRecord[]): Reason[] => list.map((r) => ({ id: (r.id as Id | null) ?? null, name: String(r.name ?? ''), position: Number(r.position ?? 0) }));

/** Shows the new list at once and saves it whole; a refusal brings the old list back. */
async function saveReasons(next: Reason[]) {
  const before = appStore.getState().lostReasons;
  const list = next.map((r, i) => ({ ...r, position: i }));
  appStore.setState({ lostReasons: list as unknown as LooseRecord[] });
  try {
    const saved = await api.lostReasonSave(list as unknown as Record<string, unknown>[]);
    if (Array.isArray(saved)) appStore.setState({ lostReasons: saved as LooseRecord[] });
  } catch (e) {
    appStore.setState({ lostReasons: before });
    showError(e);
  }
}

export function LostReasonsSection() {
  const stored = useApp((s) => s.lostReasons);
  const deals = useApp((s) => s.deals);
  const reasons = useMemo(() => asReasons(stored), [stored]);
  const used = useMemo(() => {
    const ids = new Set<Id>();
    for (const d of deals.values()) if (d.lostReasonId != null) ids.add(d.lostReasonId as Id);
    return ids;
  }, [deals]);
  const [draft, setDraft] = useState('');
  const move = (i: number, by: number) => {
    const next = reasons.slice();
    [next[i], next[i + by]] = [next[i + by], next[i]];
    void saveReasons(next);
  };
  const add = () => {
    const name = draft.trim();
    if (!name) return;
    setDraft('');
    void saveReasons([...reasons, { id: null, name, position: reasons.length }]);
  };
  return (
    <Section title="Lost reasons" anchor="lost-reasons">
      <p className="px-4 pt-3 text-xs text-muted-foreground">
        When a deal moves to a lost stage, you pick one of these. The first nine have number keys. Reasons already used on a deal can be renamed but not removed.
      </p>
      <ul aria-label="Lost reasons" className="px-4 py-2">
        {reasons.map((r, i) => {
          const inUse = r.id !== null && used.has(r.id);
          const locked = inUse || reasons.length === 1;
          return (
            <li key={r.id ?? `new-${i}`} className="flex items-center gap-2 py-0.5">
              <span className="w-4 text-right text-xs tabular-nums text-muted-foreground">{i < 9 ? i + 1 : ''}</span>
              <InlineField
                label="Reason name"
                required
                value={r.name}
                className="flex-1"
                onCommit={(name) => void saveReasons(reasons.map((x, j) => (j === i ? { ...x, name } : x)))}
              />
              <Button size="icon" variant="ghost" aria-label={`Move ${r.name} up`} disabled={i === 0} onClick={() => move(i, -1)}>
                <ArrowUp size={14} />
              </Button>
              <Button size="icon" variant="ghost" aria-label={`Move ${r.name} down`} disabled={i === reasons.length - 1} onClick={() => move(i, 1)}>
                <ArrowDown size={14} />
              </Button>
              <span title={inUse ? 'Used on a deal; rename it instead' : `Remove ${r.name}`}>
                <Button size="icon" variant="ghost" aria-label={`Remove ${r.name}`} disabled={locked} onClick={() => void saveReasons(reasons.filter((_, j) => j !== i))}>
                  <X size={14} />
                </Button>
              </span>
            </li>
          );
        })}
      </ul>
      <form
        className="flex gap-2 px-4 py-3"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <input className={cn(fieldClass, 'flex-1')} placeholder="New reason" aria-label="New reason" value={draft} onChange={(e) => setDraft(e.target.value)} />
        <Button type="submit" size="sm" variant="outline" disabled={!draft.trim()}>
          Add
        </Button>
      </form>
    </Section>
  );
}

/** A points field: the map takes each reading; leaving the field shows the value kept. */
function PointsField({ label, value, onChange }: { label: string; value: number; onChange: (n: number) => void }) {
  const [text, setText] = useState(String(value));
  const [editing, setEditing] = useState(false);
  useEffect(() => {
    if (!editing) setText(String(value));
  }, [value, editing]);
  return (
    <input
      type="number"
      min={-100}
      max={100}
      aria-label={`${label} points`}
      className={cn(fieldClass, 'w-20 text-right tabular-nums')}
      value={text}
      onFocus={() => setEditing(true)}
      onChange={(e) => {
        setText(e.target.value);
        onChange(readPoints(e.target.value));
      }}
      onBlur={() => {
        setEditing(false);
        setText(String(readPoints(text)));
      }}
    />
  );
}

export function ScoringSection() {
  const loaded = useLatest(async (): Promise<Weights> => ((await api.scoreWeightsGet()) ?? []).map((x) => [x.key, x.weight]), []);
  const [edited, setEdited] = useState<Weights | null>(null);
  const [savedText, setSaved] = useState<string | null>(null);
  const [source, setSource] = useState('');
  const [busy, setBusy] = useState(false);
  const tags = useApp((s) => s.tags);
  if (!loaded)
    return (
      <Section title="Lead scoring" anchor="scoring" card={false}>
        {null}
      </Section>
    );

  const weights = edited ?? loaded;
  const saved = savedText ?? weightsText(loaded);
  const setWeights = (change: (w: Weights) => Weights) => setEdited((w) => change(w ?? loaded));
  const get = (key: string) => weights.find(([k]) => k === key)?.[1] ?? 0;
  const set = (key: string, n: number) => setWeights((w) => setWeight(w ?? [], key, n));
  const remove = (key: string) => setWeights((w) => removeWeight(w ?? [], key));
  const sources = weights.filter(([k]) => k.startsWith('source:'));
  const tagWeights = weights.filter(([k]) => k.startsWith('tag:'));
  const weighted = new Set(tagWeights.map(([k]) => k));
  const freeTags = [...tags.values()].filter((t) => !weighted.has(`tag:${t.id}`)).sort((a, b) => a.name.localeCompare(b.name));
  const dirty = weightsText(weights) !== saved;

  const save = async () => {
    setBusy(true);
    try {
      await api.scoreWeightsSet(weights.map(([key, weight]) => ({ key, weight })));
      setSaved(weightsText(weights));
      toast.success('Saved. Scores are updating in the background.');
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section title="Lead scoring" anchor="scoring">
      <p className="px-4 pt-3 text-xs text-muted-foreground">
        Each lead gets points for these signals, from 0 to 100. Use negative points for things that make a lead less likely to buy.
      </p>
      {fixedSignals.map(([key, label]) => (
        <Row key={key} label={label}>
          <PointsField label={label} value={get(key)} onChange={(n) => set(key, n)} />
        </Row>
      ))}
      <div className="px-4 pt-3 text-xs font-medium text-muted-foreground">Where they came from</div>
      {sources.map(([key, w]) => {
        const label = sourceLabel(key.slice('source:'.length));
        return (
          <Row key={key} label={label}>
            <PointsField label={label} value={w} onChange={(n) => set(key, n)} />
            <Button size="sm" variant="ghost" aria-label={`Remove ${label}`} onClick={() => remove(key)}>
              Remove
            </Button>
          </Row>
        );
      })}
      <form
        className="flex gap-2 px-4 py-3"
        onSubmit={(e) => {
          e.preventDefault();
          const key = sourceKey(source);
          if (key) set(key, weights.some(([k]) => k === key) ? get(key) : 10);
          setSource('');
        }}
      >
        <input className={cn(fieldClass, 'flex-1')} placeholder="Add a source, e.g. podcast" aria-label="Add a source" value={source} onChange={(e) => setSource(e.target.value)} />
        <Button type="submit" size="sm" variant="outline">
          Add
        </Button>
      </form>
      <div className="px-4 pt-3 text-xs font-medium text-muted-foreground">Tags</div>
      {tagWeights.map(([key, w]) => {
        const label = tags.get(Number(key.slice('tag:'.length)))?.name ?? 'deleted tag';
        return (
          <Row key={key} label={label}>
            <PointsField label={label} value={w} onChange={(n) => set(key, n)} />
            <Button size="sm" variant="ghost" aria-label={`Remove ${label}`} onClick={() => remove(key)}>
              Remove
            </Button>
          </Row>
        );
      })}
      <div className="px-4 py-3">
        <select aria-label="Add a tag weight" className={cn(fieldClass, 'w-56')} value="" onChange={(e) => e.target.value && set(`tag:${e.target.value}`, 10)}>
          <option value="">Add a tag…</option>
          {freeTags.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
      </div>
      <div className="flex items-center justify-end gap-3 px-4 py-3">
        {dirty && <span className="text-xs text-warning">Unsaved changes</span>}
        <Button variant="primary" size="sm" disabled={!dirty || busy} onClick={() => void save()}>
          Save and update scores
        </Button>
      </div>
    </Section>
  );
}
