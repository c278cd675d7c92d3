import { useEffect, useState } from 'react';
import { ranges, reportDef, reportDefs } from '../reports/reports';
import { SubmitButton } from '../ui/button';
import { Dialog } from '../ui/dialog';
import { metricDef, metrics, type Tile } from './tiles';

const field = 'h-8 w-full rounded-md border border-border bg-background px-2 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring';

function Row({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <label className="grid grid-cols-[96px_1fr] items-center gap-3 text-sm">
      <span className="text-muted-foreground">{label}</span>
      {children}
    </label>
  );
}

/** "Add a tile": a single number or a report chart; the place comes from the grid. */
export function AddTileDialog({ open, onOpenChange, onAdd }: { open: boolean; onOpenChange: (o: boolean) => void; onAdd: (t: Omit<Tile, 'x' | 'y'>) => void }) {
  const [show, setShow] = useState('kpi');
  const [metric, setMetric] = useState('open_pipeline');
  const [groupBy, setGroupBy] = useState('');
  const [range, setRange] = useState('last_90');
  const [title, setTitle] = useState('');

  useEffect(() => {
    if (!open) return;
    setShow('kpi');
    setMetric('open_pipeline');
    setGroupBy('');
    setRange('last_90');
    setTitle('');
  }, [open]);

  const def = show === 'kpi' ? null : reportDef(show);
  const placeholder = def ? def.title : metricDef(metric).title;

  const add = () => {
    const t = title.trim() || placeholder;
    if (!def) {
      onAdd({ report: 'kpi', config: { metric, chart: 'number', title: t }, w: 3, h: 2 });
      return;
    }
    const config: Record<string, unknown> = { chart: 'bar', title: t };
    if (def.dated) config.range = range;
    if (def.groupBy.length) config.groupBy = groupBy || def.groupBy[0]!.value;
    onAdd({ report: def.name, config, w: 6, h: 4 });
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="Add a tile" description="Show a single number or a report chart. You can move and resize it after.">
      <form
        className="space-y-3"
        onSubmit={(e) => {
          e.preventDefault();
          add();
        }}
      >
        <Row label="Show">
          <select className={field} value={show} onChange={(e) => (setShow(e.target.value), setGroupBy(''))}>
            <option value="kpi">A single number</option>
            {reportDefs.map((d) => (
              <option key={d.name} value={d.name}>{`${d.title} chart`}</option>
            ))}
          </select>
        </Row>
        {!def && (
          <Row label="Number">
            <select className={field} value={metric} onChange={(e) => setMetric(e.target.value)}>
              {metrics.map((m) => (
                <option key={m.metric} value={m.metric}>
                  {m.title}
                </option>
              ))}
            </select>
          </Row>
        )}
        {def && def.groupBy.length > 0 && (
          <Row label="Group by">
            <select className={field} value={groupBy || def.groupBy[0]!.value} onChange={(e) => setGroupBy(e.target.value)}>
              {def.groupBy.map((g) => (
                <option key={g.value} value={g.value}>
                  {g.label}
                </option>
              ))}
            </select>
          </Row>
        )}
        {def?.dated && (
          <Row label="Date range">
            <select className={field} value={range} onChange={(e) => setRange(e.target.value)}>
              {ranges.map((r) => (
                <option key={r.value} value={r.value}>
                  {r.label}
                </option>
              ))}
            </select>
          </Row>
        )}
        <Row label="Title">
          <input className={field} value={title} placeholder={placeholder} onChange={(e) => setTitle(e.target.value)} />
        </Row>
        <div className="flex justify-end pt-2">
          <SubmitButton>Add tile</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}
