import { useEffect, useState } from 'react';
import { showError } from '../api/errors';
import { followThemeSetting, startMainWindow } from '../store/start';
import { Toaster } from '../toast/Toaster';

// The main window's root: loads the snapshot once.
export function App() {
  const [, setReady] = useState(false);
  useEffect(() => {
    let live = true;
    void startMainWindow().then((err) => {
      if (!live) return;
      if (err) showError(err, 'Could not open the database');
      else setReady(true);
    });
    const stop = followThemeSetting();
    return () => {
      live = false;
      stop();
    };
  }, []);
  return (
    <div className="h-full">
      <Toaster />
    </div>
  );
}
