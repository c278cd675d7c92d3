import { useCallback, useEffect, useState } from 'react';
import { HashRouter, Route, Routes } from 'react-router';
import { MotionConfig } from 'motion/react';
import { Tooltip } from 'radix-ui';
import { describeError, type ApiError } from '../api/errors';
import { useApp } from '../store/appStore';
import { followThemeSetting, startMainWindow } from '../store/start';
import { Toaster } from '../toast/Toaster';
import { Button } from '../ui/button';
import { ConfirmDialog } from '../ui/confirm';
import { Frame } from './Frame';
import { preloadScreens } from './lazyScreens';

/**
 * Shown when the snapshot could not be loaded. The window has no reload control of its own, so
 * the error stays on screen with a way to try again.
 */
function StartError({ error, onRetry, busy }: { error: ApiError; onRetry: () => void; busy: boolean }) {
  const { title, detail } = describeError(error, 'Could not open the database');
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-3 p-8 text-center">
      <h1 className="text-lg">{title}</h1>
      {detail && <p className="selectable max-w-md text-muted-foreground">{detail}</p>}
      <Button variant="primary" onClick={onRetry} disabled={busy}>
        Try again
      </Button>
    </div>
  );
}

/**
 * The window while the snapshot loads: the frame's outline with a moving bar, the same as the
 * page's own markup before any script ran, so the first paint already shows it.
 */
function StartLoading() {
  return (
    <div className="qv-boot" role="status" aria-label="Loading your data">
      <div className="qv-boot-side" />
      <div className="qv-boot-main">
        <div className="qv-boot-bar" />
      </div>
    </div>
  );
}

// The main window's root: loads the snapshot, then shows the frame.
export function App() {
  const loaded = useApp((s) => s.loaded);
  const [error, setError] = useState<ApiError | null>(null);
  const [busy, setBusy] = useState(false);
  const start = useCallback(async () => {
    setBusy(true);
    const err = await startMainWindow();
    setError(err);
    setBusy(false);
  }, []);
  useEffect(() => {
    if (!started) {
      started = true;
      void start();
    }
    return followThemeSetting();
  }, [start]);
  useEffect(() => {
    if (loaded) preloadScreens();
  }, [loaded]);
  return (
    <MotionConfig reducedMotion="user">
      <Tooltip.Provider delayDuration={400} skipDelayDuration={300}>
        {loaded ? (
          <HashRouter>
            <Routes>
              <Route path="/*" element={<Frame />} />
            </Routes>
          </HashRouter>
        ) : error ? (
          <StartError error={error} onRetry={() => void start()} busy={busy} />
        ) : (
          <StartLoading />
        )}
        <Toaster />
        <ConfirmDialog />
      </Tooltip.Provider>
    </MotionConfig>
  );
}

// Strict mode mounts twice in development; the snapshot is loaded once per page.
let started = false;
