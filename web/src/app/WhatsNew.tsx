import { useEffect, useMemo, useState } from 'react';
import { appVersion, isNativeApp } from '../backend/transport';
import { setSetting } from '../actions/records';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import changelog from './changelog.md?raw';
import { whatsNewStep } from './whatsNew';
import { useLatest } from '../records/useLatest';

/** In the desktop window: the changes of a newly installed version, once. */
export function WhatsNew({ nativeApp = isNativeApp(), text = changelog }: { nativeApp?: boolean; text?: string }) {
  const loaded = useApp((s) => s.loaded);
  const version = useLatest(loaded && nativeApp ? () => appVersion() : null, [loaded, nativeApp], { onError: () => {} });
  const [closed, setClosed] = useState(false);
  // Read once per version: storing the version below changes the setting this compares with.
  const step = useMemo(() => (version === null ? null : whatsNewStep(appStore.getState().settings.lastSeenVersion, version, text)), [version, text]);
  useEffect(() => {
    if (version !== null && step?.kind === 'store') void setSetting('lastSeenVersion', version);
  }, [version, step]);
  const shown = version !== null && step?.kind === 'show' && !closed ? { version, lines: step.lines } : null;
  const close = () => {
    if (shown) void setSetting('lastSeenVersion', shown.version);
    setClosed(true);
  };
  return (
    <Dialog open={shown !== null} onOpenChange={(o) => !o && close()} title={`What’s new in ${shown?.version ?? ''}`}>
      <ul className="list-disc space-y-1 pl-5">
        {shown?.lines.map((l) => (
          <li key={l}>{l}</li>
        ))}
      </ul>
      <div className="mt-5 flex justify-end">
        <Button variant="primary" onClick={close}>
          Continue
        </Button>
      </div>
    </Dialog>
  );
}
