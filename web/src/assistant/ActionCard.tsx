import { useId, useState } from 'react';
import { ArrowRight, Check } from 'lucide-react';
import { Avatar } from '../records/Avatar';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { actionStatusLabel, editableArgs, editedArgs, previewRows, toolLabel, type EditableArg } from './answer';
import { decideAssistantAction, undoAssistantAction } from './assistantStore';
import type { AiAction } from './types';

function Preview({ preview }: { preview: unknown }) {
  const rows = previewRows(preview);
  if (rows.length === 0) return null;
  return (
    <dl className="mt-2 space-y-1 text-sm">
      {rows.map((r) => (
        <div key={r.key} className="flex flex-wrap items-baseline gap-x-2">
          <dt className="text-muted-foreground">{r.label}</dt>
          {r.kind === 'change' ? (
            <dd className="flex flex-wrap items-baseline gap-x-1.5">
              <s className="text-muted-foreground">{r.before}</s>
              <ArrowRight size={12} aria-label="to" className="self-center" />
              <span>{r.after}</span>
            </dd>
          ) : (
            <dd className="inline-flex items-center gap-1.5 break-words">
              {r.avatar && <Avatar name={r.value} kind={r.avatar} size="xs" />}
              {r.value}
            </dd>
          )}
        </div>
      ))}
    </dl>
  );
}

function EditForm({ args, editable, onSave, onCancel }: { args: unknown; editable: EditableArg[]; onSave: (edits: Record<string, unknown>) => void; onCancel: () => void }) {
  const base = useId();
  const [fields, setFields] = useState<Record<string, string>>(() => Object.fromEntries(editable.map((e) => [e.name, e.value])));
  if (editable.length === 0) {
    return (
      <div className="mt-2 space-y-2 text-sm">
        <p className="text-muted-foreground">Nothing here can be edited. Skip it and ask for a different change.</p>
        <Button size="sm" variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    );
  }
  const field = 'w-full rounded-md border border-border bg-background px-2 py-1 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring';
  return (
    <form
      className="mt-2 space-y-2"
      onSubmit={(ev) => {
        ev.preventDefault();
        onSave(editedArgs(args, fields, editable));
      }}
    >
      {editable.map((e) => {
        const id = `${base}-${e.name}`;
        const change = (value: string) => setFields((f) => ({ ...f, [e.name]: value }));
        return (
          <div key={e.name} className="space-y-0.5">
            <label htmlFor={id} className="text-xs text-muted-foreground">
              {e.label}
            </label>
            {e.multiline ? (
              <textarea id={id} rows={3} className={field} value={fields[e.name]} onChange={(ev) => change(ev.target.value)} />
            ) : (
              <input id={id} className={field} value={fields[e.name]} onChange={(ev) => change(ev.target.value)} />
            )}
          </div>
        );
      })}
      <div className="flex gap-1.5">
        <Button size="sm" variant="primary" type="submit">
          Save and approve
        </Button>
        <Button size="sm" variant="ghost" onClick={onCancel}>
          Cancel
        </Button>
      </div>
    </form>
  );
}

/** A proposed change: what it does, and Approve, Edit, Skip, or Undo once it ran. */
export function ActionCard({ action }: { action: AiAction }) {
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState(false);
  const r = action.result ?? {};
  const label = toolLabel(action.tool);
  const proposed = action.status === 'proposed';
  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      setBusy(false);
    }
  };
  const decide = (decision: 'approve' | 'reject', edits?: unknown) => run(() => decideAssistantAction(action, decision, edits));
  return (
    <section aria-label={r.summary || label} className={cn('rounded-lg border border-border bg-background p-3', !proposed && 'opacity-70')}>
      <div className="flex items-start gap-2">
        <div className="min-w-0 flex-1">
          <div className="text-xs text-muted-foreground">
            {label}
            {proposed ? ' · waiting for you' : ''}
          </div>
          <div className="text-sm font-medium break-words">{r.summary || label}</div>
        </div>
        {!proposed && (
          <span className={cn('inline-flex shrink-0 items-center gap-1 text-xs', action.status === 'failed' ? 'text-destructive' : 'text-muted-foreground')}>
            {action.status === 'executed' && <Check size={12} aria-hidden />}
            {actionStatusLabel(action.status)}
          </span>
        )}
      </div>
      {proposed && !editing && <Preview preview={r.preview} />}
      {action.status === 'executed' && r.message ? <p className="mt-2 text-sm text-muted-foreground">{r.message}</p> : null}
      {action.status === 'failed' && r.error ? <p className="mt-2 text-sm text-destructive">{r.error}</p> : null}
      {proposed && r.alwaysAsk ? <p className="mt-2 text-xs text-muted-foreground">Changes like this always need your approval.</p> : null}
      {proposed &&
        (editing ? (
          <EditForm
            args={action.args}
            editable={editableArgs(action.args)}
            onCancel={() => setEditing(false)}
            onSave={(edits) => {
              setEditing(false);
              void decide('approve', edits);
            }}
          />
        ) : (
          <div className="mt-3 flex gap-1.5">
            <Button size="sm" variant="primary" disabled={busy} onClick={() => void decide('approve')}>
              Approve
            </Button>
            <Button size="sm" variant="outline" disabled={busy} onClick={() => setEditing(true)}>
              Edit
            </Button>
            <Button size="sm" variant="ghost" disabled={busy} onClick={() => void decide('reject')}>
              Skip
            </Button>
          </div>
        ))}
      {action.status === 'executed' && r.undo !== undefined && r.undo !== null && (
        <div className="mt-3">
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void run(() => undoAssistantAction(action))}>
            Undo
          </Button>
        </div>
      )}
    </section>
  );
}

/** "Approve all N" for two or more waiting proposals: approved one after the other, in order. */
export function ApproveAll({ actions }: { actions: AiAction[] }) {
  const [running, setRunning] = useState(false);
  const waiting = actions.filter((a) => a.status === 'proposed');
  if (waiting.length < 2) return null;
  return (
    <Button
      size="sm"
      variant="primary"
      disabled={running}
      onClick={async () => {
        setRunning(true);
        try {
          for (const a of waiting) await decideAssistantAction(a, 'approve');
        } finally {
          setRunning(false);
        }
      }}
    >
      Approve all {waiting.length}
    </Button>
  );
}
