import { useState } from 'react';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';

/** Asks for a view's name ("Save as a view", "Rename view"); a blank name cannot be saved. */
export function NameDialog({
  title,
  initial,
  onSave,
  onClose,
}: {
  title: string;
  initial: string;
  onSave: (name: string) => Promise<unknown>;
  onClose: () => void;
}) {
  const [name, setName] = useState(initial);
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    if (!name.trim() || busy) return;
    setBusy(true);
    await onSave(name.trim());
    setBusy(false);
  };
  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={title} description="Saved views sit in the sidebar, under their list">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        className="flex flex-col gap-3"
      >
        <label className="flex flex-col gap-1 text-sm">
          View name
          <input autoFocus className="rounded-md border bg-background px-2 py-1" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={onClose}>
            Cancel
          </Button>
          <Button type="submit" variant="primary" disabled={!name.trim() || busy}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
