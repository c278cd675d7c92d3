import { toast } from 'sonner';
import { showError } from '../api/errors';
import { storeActions, type UndoEntry } from '../store/appStore';

// Optimistic changes and the undo stack shared by every screen.

/** Shows the change, runs the command, and on failure reverts and shows the error once. */
export async function optimistic<T>(apply: () => void, run: () => Promise<T>, revert: () => void): Promise<T | undefined> {
  apply();
  try {
    return await run();
  } catch (e) {
    revert();
    showError(e);
    return undefined;
  }
}

const capitalize = (s: string) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);

/** Pushes an undo entry and offers it in a toast whose Undo replays it once. */
export function offerUndo(label: string, run: () => Promise<unknown>): UndoEntry {
  const entry: UndoEntry = { label, run };
  storeActions.pushUndo(entry);
  entry.toastId = toast(capitalize(label), {
    action: {
      label: 'Undo',
      onClick: () => {
        if (!storeActions.takeUndo(entry)) return;
        run().catch((e) => showError(e));
      },
    },
  });
  return entry;
}

/** Undoes the newest entry (Ctrl+Z and the menu's Undo). */
export async function undoLast(): Promise<void> {
  const entry = storeActions.popUndo();
  if (!entry) {
    toast('Nothing to undo');
    return;
  }
  if (entry.toastId !== undefined) toast.dismiss(entry.toastId);
  try {
    await entry.run();
    toast('Undone');
  } catch (e) {
    showError(e);
  }
}
