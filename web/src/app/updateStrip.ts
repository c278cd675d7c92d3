// The dismissed-on date of a strip, kept per strip id.

export const bannerKey = (id: string) => `quorvane.banner.dismissed.${id}`;

export const utcDate = (d: Date = new Date()) => d.toISOString().slice(0, 10);

export function stripDismissedToday(id: string, now: Date = new Date()): boolean {
  try {
    return localStorage.getItem(bannerKey(id)) === utcDate(now);
  } catch {
    return false;
  }
}

export function dismissStrip(id: string, now: Date = new Date()): void {
  try {
    localStorage.setItem(bannerKey(id), utcDate(now));
  } catch {
    // Hidden for this window only.
  }
}
