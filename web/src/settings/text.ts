// Pure helpers of the Settings page: anchors, hints, field readings and the shortcut recorder.

import { readPercent, readScaled } from '../quotes/quoteMath';

export { hintText, slug } from '../shell/anchors';

/** The currency field's reading: three letters in capitals, else null (the stored code returns). */
export function readCurrency(text: string): string | null {
  const code = text.trim().toUpperCase();
  return /^[A-Z]{3}$/.test(code) ? code : null;
}

/** The stale-deal days: rounded, 14 when empty, not a number or 0, at least 1. */
export function readStaleDays(text: string): string {
  const n = text.trim() === '' ? NaN : Number(text);
  if (!Number.isFinite(n)) return '14';
  const r = Math.round(n);
  if (r === 0) return '14';
  return String(Math.max(1, r));
}

/** The reminder time: "HH:MM" as typed, else null (nothing is saved). */
export function readTime(text: string): string | null {
  return /^\d\d:\d\d$/.test(text) ? text : null;
}

export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

/** The key part of an accelerator from a physical key code, or null for keys that build nothing. */
export function acceleratorKey(code: string): string | null {
  if (code === 'Space') return 'Space';
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9][0-9]?)$/.exec(code);
  if (m) return `F${m[1]}`;
  return null;
}

/** The accelerator a key press records ("Control+Alt+K"), or null when it builds nothing. */
export function acceleratorFromKey(e: KeyPress): string | null {
  const key = acceleratorKey(e.code);
  if (!key) return null;
  const mods: string[] = [];
  if (e.ctrlKey) mods.push('Control');
  if (e.altKey) mods.push('Alt');
  if (e.shiftKey) mods.push('Shift');
  if (e.metaKey) mods.push('Command');
  if (mods.length === 0) return null;
  return [...mods, key].join('+');
}

/** A backup's size in megabytes with one decimal. */
export function backupSize(bytes: number): string {
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

/** The note after a backup's date: made before a restore or before an update or migration. */
export function backupNote(name: string): string {
  if (name.includes('before-restore')) return ' · before restore';
  if (name.includes('-pre-update-') || name.includes('-pre-v')) return ' · before update';
  return '';
}

/** The default tax rate as stored: basis points of a percentage ("7,5" → "750"); null leaves it. */
export function readTaxSetting(text: string): string | null {
  const bp = readPercent(text);
  return bp === null ? null : String(bp);
}

/** The renewal lead in whole days; null when unreadable or below 0. */
export function readRenewalDays(text: string): string | null {
  const v = readScaled(text, 0, true);
  return v === null || v < 0 ? null : String(v);
}
