import { api } from '../api/client';
import { applyTheme, isDark, type ThemePref } from '../theme/theme';
import { appStore } from '../store/appStore';
import { optimistic } from './undo';
import { st, plain } from './common';

// Settings the interface writes: optimistic, put back on a refusal.

export async function setSetting(key: string, value: string): Promise<void> {
  const had = Object.prototype.hasOwnProperty.call(st().settings, key);
  const before = st().settings[key];
  await optimistic(
    () => appStore.setState({ settings: { ...st().settings, [key]: value } }),
    () => api.settingsSet(key, value),
    () => {
      if (st().settings[key] !== value) return;
      const settings = { ...st().settings };
      if (had) settings[key] = before;
      else delete settings[key];
      appStore.setState({ settings });
    },
  );
  if (key === 'theme') applyTheme((st().settings.theme as ThemePref) ?? 'system');
  if (key === 'menuBar' || key === 'dockBadge') await plain(() => api.applyPrefs());
}

export function toggleTheme(): Promise<void> {
  return setSetting('theme', isDark() ? 'light' : 'dark');
}
