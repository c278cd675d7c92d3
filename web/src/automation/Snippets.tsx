import { useMemo, useState } from 'react';
import { X } from 'lucide-react';
import { deleteSnippet, saveSnippet } from '../actions/records';
import type { Snippet } from '../compose/placeholders';
import { InlineField } from '../records/InlineField';
import { useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { confirmAction } from '../ui/confirm';
import { KeyCap } from '../ui/KeyCap';
import { fieldClass, Section } from '../shell/blocks';
import { byShortcut, snippetBodyChange } from './snippets';

// The "Snippets" section. Expansion is off inside it, so typing ";" here is just a semicolon.

const area = cn(fieldClass, 'h-auto min-w-0 flex-1 resize-y py-1');

export function SnippetsSection() {
  const stored = useApp((s) => s.snippets);
  const snippets = useMemo(() => byShortcut(stored as unknown as Snippet[]), [stored]);
  const [shortcut, setShortcut] = useState('');
  const [body, setBody] = useState('');
  const ready = shortcut.trim() !== '' && body.trim() !== '';

  const add = async () => {
    if (!ready) return;
    if (await saveSnippet({ id: null, shortcut: shortcut.trim(), body })) {
      setShortcut('');
      setBody('');
    }
  };

  const remove = async (s: Snippet) => {
    if (await confirmAction({ title: `Delete ;${s.shortcut}?`, description: "This can't be undone.", confirmLabel: 'Delete' })) await deleteSnippet(s.id);
  };

  return (
    <div data-no-snippets>
      <Section title="Snippets" anchor="snippets">
        <p className="px-4 py-3 text-muted-foreground">
          Type <KeyCap>;</KeyCap> and a shortcut in any text box, like <code className="font-mono">;thanks</code>, then pick it. Fields like{' '}
          <code className="font-mono">{'{first_name|there}'}</code> fill in for the contact you're on.
        </p>
        {snippets.length > 0 && (
          <ul aria-label="Snippets" className="divide-y divide-border">
            {snippets.map((s) => (
              <li key={s.id} className="flex items-start gap-2 px-4 py-2">
                <span className="pt-1.5 font-mono">;</span>
                <InlineField label="Shortcut" required value={s.shortcut} className="w-32 font-mono" onCommit={(t) => void saveSnippet({ ...s, shortcut: t })} />
                <SnippetBody snippet={s} />
                <Button size="icon" variant="ghost" aria-label={`Delete ;${s.shortcut}`} onClick={() => void remove(s)}>
                  <X size={14} />
                </Button>
              </li>
            ))}
          </ul>
        )}
        <form
          className="flex items-start gap-2 px-4 py-3"
          onSubmit={(e) => {
            e.preventDefault();
            void add();
          }}
        >
          <input aria-label="New shortcut" placeholder="Shortcut" className={cn(fieldClass, 'w-32 font-mono')} value={shortcut} onChange={(e) => setShortcut(e.target.value)} />
          <textarea aria-label="New snippet text" placeholder="The text it expands to" rows={1} className={area} value={body} onChange={(e) => setBody(e.target.value)} />
          <Button type="submit" size="sm" variant="outline" disabled={!ready}>
            Add
          </Button>
        </form>
      </Section>
    </div>
  );
}

function SnippetBody({ snippet }: { snippet: Snippet }) {
  const [text, setText] = useState(snippet.body);
  const [seen, setSeen] = useState(snippet.body);
  // A body saved elsewhere replaces what is shown.
  if (seen !== snippet.body) {
    setSeen(snippet.body);
    setText(snippet.body);
  }
  return (
    <textarea
      aria-label={`;${snippet.shortcut} text`}
      rows={2}
      className={area}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => {
        const next = snippetBodyChange(snippet.body, text);
        if (next !== null) void saveSnippet({ ...snippet, body: next });
      }}
    />
  );
}
