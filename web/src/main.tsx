import { StrictMode, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { fetchBootstrapEarly } from './store/earlyBoot';

// Boot: the quick-capture window renders its own component; every other page the main app.
// The style sheet loads beside the app's script rather than in the page's head: the page's own
// outline paints without waiting for it, and nothing renders before it has arrived.
async function boot() {
  const root = createRoot(document.getElementById('root')!);
  const styles = import('./theme/index.css');
  let Root: ComponentType;
  if (location.hash.startsWith('#/capture')) {
    Root = (await import('./capture/QuickCapture')).QuickCapture;
  } else {
    fetchBootstrapEarly();
    Root = (await import('./app/App')).App;
  }
  await styles;
  root.render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}

void boot();
