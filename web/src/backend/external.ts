import { currentTransport } from './transport';

// Links that leave the program: loaded on demand by the screens that need them.

/** Opens a link with the system (desktop window) or in a new tab without an opener. */
export async function openExternal(url: string): Promise<void> {
  const t = currentTransport();
  if (t.mode === 'app') {
    await t.openUrl(url);
    return;
  }
  t.openTab(url, true);
}

/** A mailto link; line breaks in subject and body become CRLF. */
export function mailtoUrl(address: string, subject?: string, body?: string): string {
  const to = encodeURIComponent(address.trim()).replace(/%40/g, '@');
  const enc = (s: string) => encodeURIComponent(s).replace(/%0A/g, '%0D%0A');
  const pairs: string[] = [];
  if (subject) pairs.push(`subject=${enc(subject)}`);
  if (body) pairs.push(`body=${enc(body)}`);
  return `mailto:${to}${pairs.length ? `?${pairs.join('&')}` : ''}`;
}
