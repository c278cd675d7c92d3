import { useEffect, useState } from 'react';
import { Toaster as Sonner } from 'sonner';

// The main window's one toast area: bottom right, three at a time, four seconds each,
// following the document's light or dark class.

function useDocumentTheme(): 'light' | 'dark' {
  const read = () => (document.documentElement.classList.contains('dark') ? 'dark' : 'light');
  const [theme, setTheme] = useState<'light' | 'dark'>(read);
  useEffect(() => {
    const obs = new MutationObserver(() => setTheme(read()));
    obs.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
    return () => obs.disconnect();
  }, []);
  return theme;
}

export const toastDurationMs = 4000;

export function Toaster() {
  const theme = useDocumentTheme();
  return (
    <Sonner
      position="bottom-right"
      visibleToasts={3}
      duration={toastDurationMs}
      theme={theme}
      toastOptions={{
        style: {
          background: 'var(--popover)',
          color: 'var(--foreground)',
          borderColor: 'var(--border)',
          borderRadius: 'var(--radius)',
        },
      }}
    />
  );
}
