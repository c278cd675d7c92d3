import { createRoot } from 'react-dom/client';
import '../src/theme/index.css';
import { onEvent, backendMode } from '../src/backend/transport';
import { applyTheme } from '../src/theme/theme';
import { ApiError, showError } from '../src/api/errors';
import { api } from '../src/api/client';
import { Toaster } from '../src/toast/Toaster';

// Exposes the interface's own modules to the browser tests.
const w = window as unknown as Record<string, unknown>;
w.qv = { onEvent, backendMode, applyTheme, showError, ApiError, api };
createRoot(document.getElementById('root')!).render(<Toaster />);
w.qvReady = true;
