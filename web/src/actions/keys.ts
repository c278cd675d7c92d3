import { commandKeys, runAction } from './registry';

// The page's one key listener and the desktop menu's ids.

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  target: EventTarget | null;
  preventDefault(): void;
  stopPropagation?(): void;
}

function isEditable(el: unknown): boolean {
  if (!el || typeof el !== 'object') return false;
  const e = el as { tagName?: string; isContentEditable?: boolean };
  const tag = e.tagName?.toUpperCase();
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || e.isContentEditable === true;
}

/** Whether the key's target, or else the focused element, is a text field or editable content. */
export function inTextField(target: EventTarget | null, active: Element | null = globalThis.document?.activeElement ?? null): boolean {
  return isEditable(target) || isEditable(active);
}

/**
 * Handles one key press. In a browser the command key (Ctrl here) with one of the command keys
 * and nothing else held runs its action; in the desktop window the menu owns those keys.
 * Returns whether the key was taken.
 */
export function handleKey(e: KeyLike, nativeApp: boolean, run: (id: string) => void = runAction): boolean {
  const typing = inTextField(e.target);
  if (e.key === '/' && !e.ctrlKey && !e.metaKey && !typing) {
    e.preventDefault();
    run('search');
    return true;
  }
  if (nativeApp) return false;
  if (!e.ctrlKey || e.metaKey || e.altKey || e.shiftKey) return false;
  const id = commandKeys[e.key.length === 1 ? e.key.toLowerCase() : e.key];
  if (!id) return false;
  // Ctrl+Z in a field undoes the typing.
  if (id === 'undo' && typing) return false;
  e.preventDefault();
  run(id);
  return true;
}

/** A `menu` event from the desktop window: Undo in a text field undoes the typing there. */
export function handleMenu(id: string, run: (id: string) => void = runAction, documentUndo: () => void = () => document.execCommand('undo')): void {
  if (id === 'undo' && inTextField(null)) {
    documentUndo();
    return;
  }
  run(id);
}
