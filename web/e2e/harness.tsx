import { createRoot } from 'react-dom/client';
import '../src/theme/index.css';
import { onEvent, backendMode } from '../src/backend/transport';
import { applyTheme } from '../src/theme/theme';
import { ApiError, showError } from '../src/api/errors';
import { api } from '../src/api/client';
import { Toaster } from '../src/toast/Toaster';
import { ConfirmDialog, confirmAction } from '../src/ui/confirm';
import { offerUndo } from '../src/actions/undo';

// The floor of the start-up benchmark: fetch and parse the snapshot, apply nothing.
async function floorBootstrap(base: string): Promise<[number, number]> {
  const t0 = performance.now();
  const res = await fetch(`${base}/invoke/get_bootstrap_data`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Quorvane-Token': new URLSearchParams(location.search).get('token') ?? '' },
    body: '{}',
  });
  JSON.parse(await res.text());
  const fetched = performance.now() - t0;
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  return [fetched, performance.now() - t0];
}

// Exposes the interface's own modules to the browser tests.
const w = window as unknown as Record<string, unknown>;
w.qv = { onEvent, backendMode, applyTheme, showError, ApiError, api, floorBootstrap, confirmAction, offerUndo };
createRoot(document.getElementById('root')!).render(
  <>
    <Toaster />
    <ConfirmDialog />
  </>,
);
w.qvReady = true;
