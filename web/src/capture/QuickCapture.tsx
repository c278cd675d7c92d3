import { Toaster } from '../toast/Toaster';

// The quick-capture window's root; its form mounts here.
export function QuickCapture() {
  return (
    <div className="capture-window h-full">
      <Toaster />
    </div>
  );
}
