import { useEffect, useState } from 'react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { pickSavePath, revealPath } from '../backend/transport';
import { exportDescription } from '../platform';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { exportFileName, exportKinds, exportedText, type ExportKind } from './importExport';

const seg = 'rounded-md px-2.5 py-1 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring';

/** "Export CSV": contacts (all or the list's current filter), companies, deals or follow-ups. */
export function ExportDialog() {
  const { open, ids } = useApp((s) => s.exportDialog);
  const [kind, setKind] = useState<ExportKind>('contacts');
  const [scope, setScope] = useState<'filter' | 'all'>('all');
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!open) return;
    setKind('contacts');
    setScope(ids ? 'filter' : 'all');
  }, [open, ids]);

  const close = () => appStore.setState({ exportDialog: { open: false, ids: null } });

  const run = async () => {
    const path = await pickSavePath({ defaultPath: exportFileName(kind), filters: [{ name: 'CSV', extensions: ['csv'] }] });
    if (!path) return;
    setBusy(true);
    try {
      const n = (await api.exportCsv(kind, path, kind === 'contacts' && scope === 'filter' ? ids : null)) as number;
      close();
      toast.success(exportedText(kind, n), { action: { label: 'Show', onClick: () => void revealPath(path).catch((e) => showError(e)) } });
    } catch (e) {
      showError(e, 'Export failed');
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && close()} title="Export CSV" description={exportDescription}>
      <div className="space-y-4 text-sm">
        <div className="flex items-center gap-3">
          <span className="w-14 text-muted-foreground">What</span>
          <div role="radiogroup" aria-label="What" className="flex gap-1 rounded-lg bg-secondary p-0.5">
            {exportKinds.map((k) => (
              <button
                key={k.kind}
                type="button"
                role="radio"
                aria-checked={kind === k.kind}
                className={cn(seg, kind === k.kind ? 'bg-background shadow-sm' : 'text-muted-foreground hover:text-foreground')}
                onClick={() => setKind(k.kind)}
              >
                {k.label}
              </button>
            ))}
          </div>
        </div>
        {kind === 'contacts' && ids && (
          <div className="flex items-center gap-3">
            <span className="w-14 text-muted-foreground">Which</span>
            <div role="radiogroup" aria-label="Which" className="flex gap-1 rounded-lg bg-secondary p-0.5">
              {(
                [
                  ['filter', `Current filter (${ids.length.toLocaleString()})`],
                  ['all', 'All'],
                ] as const
              ).map(([v, label]) => (
                <button
                  key={v}
                  type="button"
                  role="radio"
                  aria-checked={scope === v}
                  className={cn(seg, scope === v ? 'bg-background shadow-sm' : 'text-muted-foreground hover:text-foreground')}
                  onClick={() => setScope(v)}
                >
                  {label}
                </button>
              ))}
            </div>
          </div>
        )}
        <div className="flex justify-end gap-2">
          <Button variant="outline" onClick={close}>
            Cancel
          </Button>
          <Button variant="primary" disabled={busy} onClick={() => void run()}>
            Export…
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
