import { api } from '../api/client';
import { askNotificationPermission, isNativeApp } from '../backend/transport';

// Kept apart from the record actions so the capture window, which has no store, can use it.

/** After a follow-up is created: in the desktop window, ask for notifications the first time. */
export async function askNotificationsOnce(): Promise<void> {
  if (!isNativeApp()) return;
  try {
    const settings = await api.settingsGet();
    if (settings?.notificationsAsked === 'true') return;
    await api.settingsSet('notificationsAsked', 'true');
    await askNotificationPermission();
  } catch {
    // Asked again after the next follow-up.
  }
}
