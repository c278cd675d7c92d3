import { memo } from 'react';
import { Archive, ArrowDown, ArrowUp, Star } from 'lucide-react';
import type { Pipeline } from '../api/types';
import { archivePipeline, restorePipeline, savePipeline } from '../actions/records';
import { InlineField } from '../records/InlineField';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Hint, fieldClass, Section } from './blocks';
import { pipelineTemplates } from './pipelines';
import { StageEditor } from './Stages';
import { usePipelineList } from './usePipelineSettings';

// Pipelines and, for the selected one, its stages (Stages.tsx). What these read and change is in
// usePipelineSettings.ts.

export function PipelinesSection() {
  const { active, archived, selected, choose, move, template, setTemplate, name, setName, create } = usePipelineList();

  return (
    <Section title="Pipelines" anchor="pipelines" card={false}>
      <div className="rounded-lg border border-border bg-card">
        <ul aria-label="Pipelines" className="divide-y divide-border">
          {active.map((p, i) => (
            <PipelineRow
              key={p.id}
              pipeline={p}
              selected={p.id === selected?.id}
              first={i === 0}
              last={i === active.length - 1}
              lone={active.length < 2}
              onMove={(by) => move(i, by)}
              onSelect={() => choose(p.id)}
            />
          ))}
        </ul>
        <form
          className="flex flex-wrap items-center gap-2 border-t border-border px-4 py-3"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <select aria-label="Pipeline template" className={fieldClass} value={template} onChange={(e) => setTemplate(e.target.value)}>
            {pipelineTemplates.map(([id, label]) => (
              <option key={id} value={id}>
                Start from {label}
              </option>
            ))}
          </select>
          <input
            aria-label="New pipeline name"
            className={cn(fieldClass, 'min-w-40 flex-1')}
            placeholder="Name (optional)"
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
          <Button type="submit" size="sm" variant="outline">
            New pipeline
          </Button>
        </form>
      </div>
      {selected && (
        <>
          <h4 className="mb-2 mt-5 text-sm font-medium">{selected.name} stages</h4>
          <StageEditor pipelineId={selected.id} />
        </>
      )}
      {archived.length > 0 && (
        <>
          <h4 className="mb-2 mt-5 text-sm font-medium">Archived</h4>
          <ul aria-label="Archived pipelines" className="divide-y divide-border rounded-lg border border-border bg-card">
            {archived.map((p) => (
              <li key={p.id} className="flex items-center gap-2 px-4 py-2">
                <span className="flex-1 text-muted-foreground">{p.name}</span>
                <Button size="sm" variant="ghost" aria-label={`Restore ${p.name}`} onClick={() => void restorePipeline(p.id)}>
                  Restore
                </Button>
              </li>
            ))}
          </ul>
        </>
      )}
    </Section>
  );
}

const PipelineRow = memo(function PipelineRow({
  pipeline: p,
  selected,
  first,
  last,
  lone,
  onMove,
  onSelect,
}: {
  pipeline: Pipeline;
  selected: boolean;
  first: boolean;
  last: boolean;
  lone: boolean;
  onMove: (by: number) => void;
  onSelect: () => void;
}) {
  return (
    <li className={cn('flex items-center gap-1 px-3 py-1.5', selected && 'bg-accent/60')} aria-current={selected ? 'true' : undefined}>
      <Button size="icon" variant="ghost" aria-label={`Move ${p.name} up`} disabled={first} onClick={() => onMove(-1)}>
        <ArrowUp size={14} />
      </Button>
      <Button size="icon" variant="ghost" aria-label={`Move ${p.name} down`} disabled={last} onClick={() => onMove(1)}>
        <ArrowDown size={14} />
      </Button>
      <InlineField label="Pipeline name" required value={p.name} className="flex-1" onCommit={(name) => void savePipeline({ id: p.id, name })} />
      <Button size="sm" variant="ghost" aria-pressed={selected} onClick={onSelect} className={cn(selected && 'bg-secondary')}>
        Stages
      </Button>
      {p.isDefault ? (
        <Hint text="Default pipeline">
          <Button size="icon" variant="ghost" aria-label={`${p.name} is the default`} disabled>
            <Star size={14} className="fill-current text-warning" />
          </Button>
        </Hint>
      ) : (
        <Hint text="Make default">
          <Button size="icon" variant="ghost" aria-label={`Make ${p.name} the default`} onClick={() => void savePipeline({ id: p.id, name: p.name, makeDefault: true })}>
            <Star size={14} />
          </Button>
        </Hint>
      )}
      <Hint text="Archive (move or close its open deals first)">
        <Button size="icon" variant="ghost" aria-label={`Archive ${p.name}`} disabled={lone} onClick={() => void archivePipeline(p.id)}>
          <Archive size={14} />
        </Button>
      </Hint>
    </li>
  );
});
