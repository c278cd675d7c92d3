// Light and dark themes without a flash: the pre-paint script in index.html applies the stored
// preference; these functions switch it afterwards.

export type ThemePref = 'light' | 'dark' | 'system';

export const themeStorageKey = 'quorvane.theme';
const transitionMs = 220;

let transitionTimer: ReturnType<typeof setTimeout> | undefined;

export function storedTheme(): ThemePref {
  try {
    const v = localStorage.getItem(themeStorageKey);
    return v === 'light' || v === 'dark' ? v : 'system';
  } catch {
    return 'system';
  }
}

function systemPrefersDark(): boolean {
  return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: dark)').matches;
}

export function isDark(): boolean {
  return document.documentElement.classList.contains('dark');
}

/** Stores the preference and switches the document; colours animate for 220 ms unless told not to. */
export function applyTheme(pref: ThemePref, animate = true): void {
  try {
    localStorage.setItem(themeStorageKey, pref);
  } catch {
    // Storage may be unavailable; the class still switches.
  }
  const dark = pref === 'dark' || (pref === 'system' && systemPrefersDark());
  const root = document.documentElement;
  if (root.classList.contains('dark') === dark) return;
  if (animate) {
    root.classList.add('theme-transition');
    clearTimeout(transitionTimer);
    transitionTimer = setTimeout(() => root.classList.remove('theme-transition'), transitionMs);
  }
  root.classList.toggle('dark', dark);
}

/** Re-applies "system" whenever the system appearance changes while the preference is "system". */
export function followSystemTheme(pref: () => string): () => void {
  if (typeof matchMedia !== 'function') return () => {};
  const mq = matchMedia('(prefers-color-scheme: dark)');
  const onChange = () => {
    if (pref() === 'system') applyTheme('system');
  };
  mq.addEventListener('change', onChange);
  return () => mq.removeEventListener('change', onChange);
}
