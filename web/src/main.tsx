import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import './theme/index.css';
import { fetchBootstrapEarly } from './store/earlyBoot';

// Boot: the quick-capture window renders its own component; every other page the main app.
async function boot() {
  const root = createRoot(document.getElementById('root')!);
  let Root: ComponentType;
  if (location.hash.startsWith('#/capture')) {
    Root = (await import('./capture/QuickCapture')).QuickCapture;
  } else {
    fetchBootstrapEarly();
    Root = (await import('./app/App')).App;
  }
  root.render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}

void boot();
