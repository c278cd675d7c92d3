import { Toaster } from '../toast/Toaster';

// The main window's root.
export function App() {
  return (
    <div className="h-full">
      <Toaster />
    </div>
  );
}
