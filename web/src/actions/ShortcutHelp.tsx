import { Fragment, useState } from 'react';
import { acceleratorCaps, commandKeyName } from '../platform';
import { useApp } from '../store/appStore';
import { Dialog } from '../ui/dialog';
import { KeyCap } from '../ui/KeyCap';
import { useAction } from './registry';

// The keyboard-shortcut help. A row's keys are caps; each inner list is one chord; the words
// "or", "then" and "to" are plain text between them.

type Part = string[] | 'or' | 'then' | 'to';
interface Row {
  keys: Part[];
  text: string;
}

const cmd = (k: string): string[] => [commandKeyName, k];

export function shortcutSections(captureShortcut: string): { title: string; rows: Row[] }[] {
  return [
    {
      title: 'Anywhere',
      rows: [
        { keys: [acceleratorCaps(captureShortcut)], text: 'Quick capture, from any app' },
        { keys: [cmd('K')], text: 'Command palette' },
        { keys: [cmd('N')], text: 'New item in this view' },
        { keys: [cmd('1'), 'to', cmd('9')], text: 'Go to a view, in sidebar order' },
        { keys: [cmd('J')], text: 'Assistant panel' },
        { keys: [cmd(',')], text: 'Settings' },
        { keys: [cmd('\\')], text: 'Toggle sidebar' },
        { keys: [cmd('Z')], text: 'Undo the last change' },
        { keys: [['Esc']], text: 'Close panel or dialog' },
      ],
    },
    {
      title: 'Lists',
      rows: [
        { keys: [cmd('F'), 'or', ['/']], text: 'Search contacts or companies' },
        { keys: [['J'], ['K'], 'or', ['↓'], ['↑']], text: 'Move selection' },
        { keys: [['↵']], text: 'Open the selected item' },
        { keys: [['⌫']], text: 'Delete the selected item (with undo)' },
      ],
    },
    {
      title: 'Follow-ups',
      rows: [
        { keys: [['E']], text: 'Complete the selected follow-up' },
        { keys: [['S']], text: 'Snooze the selected follow-up' },
      ],
    },
    {
      title: 'Leads',
      rows: [
        { keys: [['Q']], text: 'Qualify into a deal' },
        { keys: [['S']], text: 'Snooze' },
        { keys: [['D']], text: 'Archive' },
      ],
    },
    {
      title: 'Pipeline',
      rows: [
        { keys: [['Space'], 'then', ['←'], ['→'], ['↑'], ['↓'], 'then', ['Space']], text: 'Move a card' },
        { keys: [['['], 'or', [']']], text: 'Previous or next pipeline' },
        { keys: [['1'], 'to', ['9']], text: 'Pick a lost reason' },
      ],
    },
    {
      title: 'Records and quotes',
      rows: [
        { keys: [cmd('↵')], text: 'Log the activity, or add a quote line' },
        { keys: [['P']], text: 'Pin or unpin the focused note' },
        { keys: [cmd('E')], text: 'Export the quote as a PDF' },
      ],
    },
    {
      title: 'Quick capture',
      rows: [
        { keys: [cmd('1'), 'to', cmd('4')], text: 'Contact, note, follow-up or deal' },
        { keys: [['⇥'], 'or', ['Shift', '⇥']], text: 'Next or previous kind' },
        { keys: [['↵']], text: 'Save' },
      ],
    },
  ];
}

function Keys({ parts }: { parts: Part[] }) {
  return (
    <span className="flex flex-wrap items-center gap-1">
      {parts.map((p, i) =>
        typeof p === 'string' ? (
          <span key={i} className="text-[11px] text-muted-foreground">
            {p}
          </span>
        ) : (
          <Fragment key={i}>
            {p.map((k, j) => (
              <KeyCap key={j}>{k}</KeyCap>
            ))}
          </Fragment>
        ),
      )}
    </span>
  );
}

export function ShortcutHelp() {
  const [open, setOpen] = useState(false);
  const capture = useApp((s) => s.settings.quickCaptureShortcut || 'Control+Alt+Space');
  useAction('help.shortcuts', () => setOpen(true));
  return (
    <Dialog open={open} onOpenChange={setOpen} title="Keyboard shortcuts" description="Every shortcut in the app" hiddenDescription width={760}>
      <div className="grid max-h-[70vh] gap-x-8 gap-y-4 overflow-y-auto md:grid-cols-2">
        {shortcutSections(capture).map((s) => (
          <section key={s.title} aria-label={s.title}>
            <h3 className="mb-1.5 text-xs font-semibold uppercase tracking-wide text-muted-foreground">{s.title}</h3>
            <ul className="space-y-1.5">
              {s.rows.map((r) => (
                <li key={r.text} className="flex items-center justify-between gap-4">
                  <span>{r.text}</span>
                  <Keys parts={r.keys} />
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
