import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';

// The least a React 19 page needs: the floor the interface's bundle is measured against.
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <div>Quorvane</div>
  </StrictMode>,
);
