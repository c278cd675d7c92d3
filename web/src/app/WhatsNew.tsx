import { useEffect, useState } from 'react';
import { appVersion, isNativeApp } from '../backend/transport';
import { setSetting } from '../actions/records';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import changelog from './changelog.md?raw';
import { whatsNewStep } from './whatsNew';

/** In the desktop window: the changes of a newly installed version, once. */
export function WhatsNew({ nativeApp = isNativeApp(), text = changelog }: { nativeApp?: boolean; text?: string }) {
  const loaded = useApp((s) => s.loaded);
  const [shown, setShown] = useState<{ version: string; lines: string[] } | null>(null);
  useEffect(() => {
    if (!loaded || !nativeApp) return;
    let live = true;
    appVersion()
      .then((version) => {
        if (!live) return;
        const step = whatsNewStep(appStore.getState().settings.lastSeenVersion, version, text);
        if (step.kind === 'store') void setSetting('lastSeenVersion', version);
        else if (step.kind === 'show') setShown({ version, lines: step.lines });
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [loaded, nativeApp, text]);
  const close = () => {
    if (shown) void setSetting('lastSeenVersion', shown.version);
    setShown(null);
  };
  return (
    <Dialog open={shown !== null} onOpenChange={(o) => !o && close()} title={`What’s new in ${shown?.version ?? ''}`}>
      <ul className="list-disc space-y-1 pl-5">
        {shown?.lines.map((l) => <li key={l}>{l}</li>)}
      </ul>
      <div className="mt-5 flex justify-end">
        <Button variant="primary" onClick={close}>
          Continue
        </Button>
      </div>
    </Dialog>
  );
}
