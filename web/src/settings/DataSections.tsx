import { useCallback, useEffect, useState } from 'react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { describeError, showError } from '../api/errors';
import { runAction } from '../actions/registry';
import { mailtoUrl, openExternal } from '../backend/external';
import { appVersion, isNativeApp, revealPath } from '../backend/transport';
import { dayTimeLabel, relativeTime } from '../format/dates';
import { docsUrl, settingsWords, supportEmail } from '../platform';
import { appStore, applyBootstrap, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { confirmAction } from '../ui/confirm';
import { Row, Section, SwitchRow } from './blocks';
import { backupNote, backupSize } from './text';

// Data and backups, updates, and help and about.

interface BackupItem {
  name: string;
  createdAt: number;
  size: number;
}

/** A failure under a fixed title, the backend's own words below it. */
export function showFailure(error: unknown, title: string): void {
  const { title: said, detail } = describeError(error, title);
  if (said === title) showError(error, title);
  else toast.error(title, { description: detail ? `${said}. ${detail}` : said });
}

/** Reloads the whole store from the backend's snapshot. */
export async function reloadStore(): Promise<void> {
  applyBootstrap(await api.bootstrap());
}

const shownBackups = 14;

export function DataSection() {
  const [path, setPath] = useState('…');
  const [backups, setBackups] = useState<BackupItem[]>([]);
  const [busy, setBusy] = useState(false);
  const load = useCallback(() => {
    api.dataPaths().then(
      (p) => setPath((p as { database?: string } | null)?.database || '…'),
      () => {},
    );
    api.backupList().then(
      (l) => setBackups(Array.isArray(l) ? (l as BackupItem[]) : []),
      () => {},
    );
  }, []);
  useEffect(load, [load]);

  const backUp = async () => {
    setBusy(true);
    try {
      await api.backupNow();
      toast.success('Backed up');
      load();
    } catch (e) {
      showFailure(e, 'Backup failed');
    } finally {
      setBusy(false);
    }
  };

  const restore = async (b: BackupItem) => {
    const when = dayTimeLabel(b.createdAt);
    const ok = await confirmAction({
      title: 'Restore this backup?',
      description: `Your data goes back to ${when}. A copy of the current data is saved first, then the app restarts.`,
      confirmLabel: 'Restore and restart',
    });
    if (!ok) return;
    try {
      await api.backupRestore(b.name);
    } catch (e) {
      showFailure(e, 'Restore failed');
      return;
    }
    // The desktop program restarts itself; a browser tab stays, so it reads the restored data.
    if (!isNativeApp()) {
      try {
        await reloadStore();
      } catch (e) {
        showError(e);
      }
      load();
    }
  };

  return (
    <Section title="Data and backups">
      <Row label="Database">
        <span title={path} className="selectable max-w-72 truncate text-xs text-muted-foreground">
          {path}
        </span>
        <Button size="sm" variant="outline" onClick={() => path !== '…' && void revealPath(path).catch(showError)}>
          {settingsWords.reveal}
        </Button>
      </Row>
      <div className="flex gap-2 px-4 py-3">
        <Button size="sm" variant="primary" disabled={busy} onClick={() => void backUp()}>
          Back up now
        </Button>
        <Button size="sm" variant="outline" onClick={() => runAction('import')}>
          Import…
        </Button>
        <Button size="sm" variant="outline" onClick={() => runAction('export')}>
          Export…
        </Button>
      </div>
      <div className="px-4 py-3">
        <div className="mb-2 text-xs text-muted-foreground">Backups · one a day automatically, the last 14 kept</div>
        {backups.length === 0 ? (
          <div className="text-muted-foreground">No backups yet</div>
        ) : (
          <ul aria-label="Backups" className="flex flex-col">
            {backups.slice(0, shownBackups).map((b) => (
              <li key={b.name} className="flex items-center gap-3 py-1">
                <span className="min-w-0 flex-1 truncate">
                  {dayTimeLabel(b.createdAt)}
                  {backupNote(b.name)}
                </span>
                <span className="text-xs tabular-nums text-muted-foreground">
                  {backupSize(b.size)} · {relativeTime(b.createdAt)}
                </span>
                <Button size="sm" variant="ghost" onClick={() => void restore(b)}>
                  Restore
                </Button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </Section>
  );
}

export function UpdatesSection() {
  const [busy, setBusy] = useState(false);
  const check = async () => {
    setBusy(true);
    try {
      const found = (await api.updateCheck()) as { version?: string; notes?: string } | null;
      if (found && typeof found.version === 'string') appStore.setState({ update: { version: found.version, notes: found.notes ?? '' } });
      else toast("You're up to date");
    } catch (e) {
      showFailure(e, "Couldn't check for updates");
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="Updates">
      <SwitchRow label="Check for updates automatically" hint="At launch and once a day. Updates are signed and install on relaunch." setting="autoUpdate" onUnlessFalse />
      <Row label="Check now">
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void check()}>
          Check now
        </Button>
      </Row>
    </Section>
  );
}

export function HelpSection() {
  const hasSample = useApp((s) => !!s.settings.sampleIds);
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState('');
  useEffect(() => {
    if (!isNativeApp()) return;
    appVersion().then(
      (v) => setVersion(typeof v === 'string' ? v : ''),
      () => {},
    );
  }, []);
  const sample = async () => {
    setBusy(true);
    try {
      await (hasSample ? api.sampleDataRemove() : api.sampleDataAdd());
      await reloadStore();
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };
  const copyDiagnostics = async () => {
    try {
      const text = (await api.diagnostics()) as string;
      await navigator.clipboard.writeText(text);
      toast.success('Diagnostics copied');
    } catch (e) {
      showError(e);
    }
  };
  return (
    <Section title="Help and about">
      <Row label="Sample data" hint="A few clearly labeled contacts, deals and follow-ups to explore. Removes in one click.">
        <Button size="sm" variant="outline" disabled={busy} onClick={() => void sample()}>
          {hasSample ? 'Remove sample data' : 'Add sample data'}
        </Button>
      </Row>
      <Row label="Help" hint="Getting started, import guides, keyboard shortcuts and privacy.">
        <Button size="sm" variant="outline" onClick={() => void openExternal(docsUrl)}>
          Open docs
        </Button>
      </Row>
      <Row label="Support" hint="Diagnostics hold versions and recent log lines, never your contacts.">
        <Button size="sm" variant="outline" onClick={() => void copyDiagnostics()}>
          Copy diagnostics
        </Button>
        <Button size="sm" variant="outline" onClick={() => void openExternal(mailtoUrl(supportEmail, 'Quorvane support'))}>
          Email support
        </Button>
      </Row>
      <p aria-label="About" className="px-4 py-3 text-xs text-muted-foreground">
        Quorvane{version ? ` ${version}` : ''} · {settingsWords.privacy}
      </p>
    </Section>
  );
}
