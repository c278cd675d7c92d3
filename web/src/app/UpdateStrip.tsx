import { useEffect, useState } from 'react';
import { AnimatePresence, motion } from 'motion/react';
import { X } from 'lucide-react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { useApp } from '../store/appStore';
import { transitions } from '../theme/motion';
import { Button } from '../ui/button';
import { dismissStrip, stripDismissedToday, utcDate } from './updateStrip';

/** Today's UTC date, re-read every minute so a dismissed strip returns the next day. */
function useUtcDate(): string {
  const [d, setD] = useState(() => utcDate());
  useEffect(() => {
    const t = setInterval(() => setD(utcDate()), 60_000);
    return () => clearInterval(t);
  }, []);
  return d;
}

export function UpdateStrip() {
  const update = useApp((s) => s.update);
  const today = useUtcDate();
  const [dismissedOn, setDismissedOn] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = update ? `update-${update.version}` : '';
  const hidden = !update || dismissedOn === today || stripDismissedToday(id);
  const install = async () => {
    setBusy(true);
    try {
      await api.updateInstall();
      await api.appRelaunch();
    } catch (e) {
      showError(e, 'Update failed');
    } finally {
      setBusy(false);
    }
  };
  return (
    <AnimatePresence initial={false}>
      {!hidden && (
        <motion.div
          role="status"
          aria-label="Update"
          initial={{ opacity: 0, y: -6 }}
          animate={{ opacity: 1, y: 0, transition: transitions.base }}
          exit={{ opacity: 0, y: -6, transition: transitions.exitBase }}
          className="flex items-center gap-3 bg-brand-soft px-4 py-2"
        >
          <span className="flex-1">Version {update!.version} is ready to install</span>
          <Button size="sm" variant="primary" disabled={busy} onClick={install}>
            Install and relaunch
          </Button>
          <Button
            size="icon"
            variant="ghost"
            aria-label="Dismiss"
            onClick={() => {
              dismissStrip(id);
              setDismissedOn(utcDate());
            }}
          >
            <X size={14} />
          </Button>
        </motion.div>
      )}
    </AnimatePresence>
  );
}
