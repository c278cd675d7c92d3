import { useMemo, useRef, useState } from 'react';
import { api } from '../api/client';
import type { Id, LooseRecord } from '../api/types';
import { deleteTemplate, saveTemplate, setSetting } from '../actions/records';
import { InsertFieldMenu, RenderNotice } from '../compose/InsertField';
import { insertAt } from '../compose/placeholders';
import { ContactPicker } from '../pickers/Pickers';
import { InlineField } from '../records/InlineField';
import { useApp } from '../store/appStore';
import { Button, SubmitButton } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { fieldClass, Row, Section } from '../shell/blocks';
import { kindLabel, newTemplate, previewArgs, templateReady, type Template } from './templates';
import { useLatest } from '../records/useLatest';

// The "Templates" section: the name and booking link placeholders use, what composing does, and
// the templates with their editor.

interface Rendered {
  subject: string | null;
  body: string;
  unknown: string[] | null;
  empty: string[] | null;
}

const collator = new Intl.Collator();

export function TemplatesSection() {
  const stored = useApp((s) => s.templates);
  const settings = useApp((s) => s.settings);
  const templates = useMemo(() => (stored as unknown as Template[]).slice().sort((a, b) => collator.compare(a.name, b.name)), [stored]);
  const [editing, setEditing] = useState<Template | null>(null);
  return (
    <Section title="Templates" anchor="templates">
      <div className="flex gap-4 px-4 py-3">
        <label className="flex flex-1 flex-col gap-1 text-sm">
          <span>
            Your name, for <code className="font-mono">{'{my_name}'}</code>
          </span>
          <InlineField label="Your name" placeholder="Alex Morgan" value={settings.myName ?? ''} onCommit={(t) => void setSetting('myName', t)} />
        </label>
        <label className="flex flex-1 flex-col gap-1 text-sm">
          <span>
            Booking link, for <code className="font-mono">{'{booking_link}'}</code>
          </span>
          <InlineField label="Booking link" placeholder="https://cal.com/alex" value={settings.bookingLink ?? ''} onCommit={(t) => void setSetting('bookingLink', t)} />
        </label>
      </div>
      <Row label="When you compose an email">
        <select
          aria-label="Compose"
          className={fieldClass}
          value={settings.composeMode === 'copy' ? 'copy' : 'mail'}
          onChange={(e) => void setSetting('composeMode', e.target.value)}
        >
          <option value="mail">Open a draft in my mail app</option>
          <option value="copy">Copy it so I can paste it</option>
        </select>
      </Row>
      {templates.length > 0 && (
        <ul aria-label="Templates" className="divide-y divide-border">
          {templates.map((t) => (
            <li key={t.id} className="flex items-center gap-2 px-4 py-2">
              <div className="min-w-0 flex-1">
                <div className="truncate">{t.name}</div>
                <div className="truncate text-xs text-muted-foreground">
                  {kindLabel(t.kind)}
                  {t.subject ? ` · ${t.subject}` : ''}
                </div>
              </div>
              <Button size="sm" variant="ghost" aria-label={`Edit ${t.name}`} onClick={() => setEditing(t)}>
                Edit
              </Button>
              <Button size="sm" variant="ghost" aria-label={`Delete ${t.name}`} onClick={() => void deleteTemplate(t.id as Id)}>
                Delete
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="px-4 py-3">
        <Button size="sm" variant="outline" onClick={() => setEditing(newTemplate())}>
          New template
        </Button>
      </div>
      {editing && <TemplateEditor key={editing.id ?? 'new'} template={editing} onClose={() => setEditing(null)} />}
    </Section>
  );
}

function TemplateEditor({ template, onClose }: { template: Template; onClose: () => void }) {
  const [draft, setDraft] = useState<Template>(template);
  const [contactId, setContactId] = useState<Id | null>(null);
  const [busy, setBusy] = useState(false);
  const subjectRef = useRef<HTMLInputElement>(null);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const lastFocus = useRef<'subject' | 'body'>('body');
  const email = draft.kind === 'email';

  // A draft that does not render shows no preview.
  const preview = useLatest(
    () => {
      const a = previewArgs(draft, contactId);
      return api.textRender(a.body, a.subject, a.contactId, null).then(
        (r) => r as Rendered,
        () => null,
      );
    },
    [draft, contactId],
    { defer: 100 },
  );

  const insert = (ph: string) => {
    const intoSubject = lastFocus.current === 'subject' && email;
    const box = intoSubject ? subjectRef.current : bodyRef.current;
    const text = intoSubject ? (draft.subject ?? '') : draft.body;
    const from = box?.selectionStart ?? text.length;
    const to = box?.selectionEnd ?? from;
    const next = insertAt(text, from, to, ph);
    setDraft((d) => (intoSubject ? { ...d, subject: next.text } : { ...d, body: next.text }));
    requestAnimationFrame(() => {
      box?.focus();
      box?.setSelectionRange(next.caret, next.caret);
    });
  };

  const submit = async () => {
    if (!templateReady(draft) || busy) return;
    setBusy(true);
    const saved = await saveTemplate({ ...draft, name: draft.name.trim() } as unknown as LooseRecord);
    setBusy(false);
    if (saved) onClose();
  };

  const label = 'flex flex-col gap-1 text-sm';
  return (
    <Dialog
      open
      onOpenChange={(o) => !o && onClose()}
      title={template.id !== null ? `Edit ${template.name.trim() || 'template'}` : 'New template'}
      description={
        <>
          Fields in braces fill in for each contact. Add a fallback after a bar: <code className="font-mono">{'{first_name|there}'}</code>.
        </>
      }
      width={860}
    >
      <form
        className="grid grid-cols-2 gap-4"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="flex flex-col gap-3">
          <label className={label}>
            Name
            <input autoFocus className={fieldClass} placeholder="e.g. Intro" value={draft.name} onChange={(e) => setDraft({ ...draft, name: e.target.value })} />
          </label>
          <label className={label}>
            Kind
            <select aria-label="Kind" className={fieldClass} value={draft.kind} onChange={(e) => setDraft({ ...draft, kind: e.target.value })}>
              <option value="email">Email</option>
              <option value="note">Note</option>
              <option value="message">Message</option>
            </select>
          </label>
          {email && (
            <label className={label}>
              Subject
              <input
                ref={subjectRef}
                className={fieldClass}
                value={draft.subject ?? ''}
                onFocus={() => (lastFocus.current = 'subject')}
                onChange={(e) => setDraft({ ...draft, subject: e.target.value })}
              />
            </label>
          )}
          <div className={label}>
            <div className="flex items-center justify-between">
              <label htmlFor="template-text">Text</label>
              <InsertFieldMenu onInsert={insert} />
            </div>
            <textarea
              id="template-text"
              ref={bodyRef}
              rows={10}
              className={cn(fieldClass, 'h-auto resize-y py-1')}
              value={draft.body}
              onFocus={() => (lastFocus.current = 'body')}
              onChange={(e) => setDraft({ ...draft, body: e.target.value })}
            />
          </div>
        </div>
        <div className="flex min-w-0 flex-col gap-2 text-sm">
          <div className="flex items-center gap-2">
            <span className="text-muted-foreground">Preview for</span>
            <ContactPicker value={contactId} onChange={setContactId} />
          </div>
          {preview && (
            <div aria-label="Preview" role="region" className="rounded-lg border border-border p-3">
              {email && preview.subject !== null && (
                <>
                  <div className="font-medium">{preview.subject === '' ? 'No subject yet' : preview.subject}</div>
                  <hr className="my-2 border-border" />
                </>
              )}
              <div className="whitespace-pre-wrap">{preview.body}</div>
            </div>
          )}
          {preview && <RenderNotice unknown={preview.unknown} empty={preview.empty} />}
        </div>
        <div className="col-span-2 flex justify-end gap-2">
          <Button type="button" variant="outline" onClick={onClose}>
            Cancel
          </Button>
          <SubmitButton disabled={!templateReady(draft) || busy}>Save template</SubmitButton>
        </div>
      </form>
    </Dialog>
  );
}
