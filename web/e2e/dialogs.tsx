import { createRoot } from 'react-dom/client';
import { Tooltip } from 'radix-ui';
import '../src/theme/index.css';
import { openCompose } from '../src/actions/records';
import { ComposeDialog } from '../src/compose/ComposeDialog';
import { SnippetPicker } from '../src/compose/SnippetPicker';
import { ExportDialog } from '../src/import-export/ExportDialog';
import { ImportWizard } from '../src/import-export/ImportWizard';
import { appStore } from '../src/store/appStore';
import { startMainWindow } from '../src/store/start';
import { Toaster } from '../src/toast/Toaster';

// The frame's dialogs over the real store, with a note form, for the browser tests.
const w = window as unknown as Record<string, unknown>;
w.qvSubmits = 0;

function Page() {
  return (
    <Tooltip.Provider delayDuration={0}>
      <form
        aria-label="Note form"
        onSubmit={(e) => {
          e.preventDefault();
          w.qvSubmits = (w.qvSubmits as number) + 1;
        }}
        className="m-4 flex flex-col gap-2"
      >
        <input aria-label="Note title" className="w-64 border" />
        <textarea aria-label="Note" rows={4} className="w-96 border" />
        <button type="submit">Log</button>
      </form>
      <div data-no-snippets className="m-4">
        <textarea aria-label="Plain text" rows={2} className="w-96 border" />
      </div>
      <ExportDialog />
      <ImportWizard />
      <ComposeDialog />
      <SnippetPicker />
      <Toaster />
    </Tooltip.Provider>
  );
}

void startMainWindow().then((err) => {
  if (err) throw new Error(err.message);
  w.qv = { appStore, openCompose };
  createRoot(document.getElementById('root')!).render(<Page />);
  w.qvReady = true;
});
