import { useEffect, useRef, useState, type ClipboardEvent, type DragEvent } from 'react';
import { DropdownMenu } from 'radix-ui';
import { File as FileIcon, FileText, Image as ImageIcon, Loader2, MoreHorizontal, Plus } from 'lucide-react';
import { toast } from 'sonner';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Id } from '../api/types';
import { offerUndo } from '../actions/undo';
import { isNativeApp, localFileUrl, onFilesDropped, openPath, pickFiles, revealPath } from '../backend/transport';
import { dayTimeLabel, relativeTime } from '../format/dates';
import { fileManagerName } from '../platform';
import { Section } from '../records/layout';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { Tip } from '../ui/tip';
import { baseName, formatSize, iconKind, largeFileBytes, largeTitle, previewKind, renameTo, type Attachment } from './files';
import { useLatestState } from '../records/useLatest';

// A record's files: added by drop, paste or the open panel, listed newest first, previewed
// (images and PDFs only), opened, revealed, renamed and removed with undo.

export type FileEntity = 'contact' | 'company' | 'deal';

interface Busy {
  key: number;
  name: string;
}

const itemClass = 'rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent data-[disabled]:opacity-50';

function readDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error('The file could not be read'));
    r.readAsDataURL(file);
  });
}

export function AttachmentsPanel({ entity, recordId }: { entity: FileEntity; recordId: Id }) {
  const targetId = `files-${entity}-${recordId}`;
  const native = isNativeApp();
  const { data: list, set: setList } = useLatestState(async () => ((await api.attachmentList(entity, recordId)) as Attachment[] | null) ?? [], [entity, recordId], {
    reset: true,
  });
  const [busy, setBusy] = useState<Busy[]>([]);
  const [editing, setEditing] = useState<Id | null>(null);
  const [preview, setPreview] = useState<{ a: Attachment; url: string; kind: 'image' | 'pdf' } | null>(null);
  const [over, setOver] = useState(false);
  const busyKey = useRef(0);
  const picker = useRef<HTMLInputElement>(null);
  // The record shown now: answers and undos for another record leave this list alone.
  const current = useRef(`${entity}:${recordId}`);
  current.current = `${entity}:${recordId}`;

  useEffect(() => setEditing(null), [entity, recordId]);

  const addTop = (mine: string, added: Attachment[]) => {
    if (current.current !== mine || added.length === 0) return;
    const ids = new Set(added.map((a) => a.id));
    setList((l) => [...added, ...(l ?? []).filter((a) => !ids.has(a.id))]);
  };

  const withBusy = async (names: string[], run: () => Promise<void>) => {
    const rows = names.map((name) => ({ key: ++busyKey.current, name }));
    setBusy((b) => [...b, ...rows]);
    try {
      await run();
    } finally {
      const keys = new Set(rows.map((r) => r.key));
      setBusy((b) => b.filter((r) => !keys.has(r.key)));
    }
  };

  const addPaths = async (paths: string[]) => {
    if (paths.length === 0) return;
    const mine = current.current;
    await withBusy(paths.map(baseName), async () => {
      try {
        const r = (await api.attachmentAddFiles(entity, recordId, paths)) as { added: Attachment[] | null; large: string[] | null };
        addTop(mine, r.added ?? []);
        const large = r.large ?? [];
        if (large.length > 0) toast.warning(largeTitle(large), { description: 'Attached anyway. Large files make backups bigger.' });
      } catch (e) {
        showError(e);
      }
    });
  };

  // Files as data go one after another, so one failure leaves the others added.
  const addBlobs = async (files: File[]) => {
    const mine = current.current;
    for (const f of files) {
      const name = f.name || 'Pasted file';
      if (f.size > largeFileBytes) toast.warning(largeTitle([name]), { description: 'Attached anyway.' });
      await withBusy([name], async () => {
        try {
          const data = await readDataUrl(f);
          addTop(mine, [(await api.attachmentAddBytes(entity, recordId, name, data)) as Attachment]);
        } catch (e) {
          showError(e);
        }
      });
    }
  };

  // Desktop drops arrive as paths from the window shell, routed by this section's element id.
  const addPathsRef = useRef(addPaths);
  addPathsRef.current = addPaths;
  useEffect(() => {
    if (!native) return;
    const off = onFilesDropped(targetId, (paths) => void addPathsRef.current(paths));
    return () => void off.then((f) => f());
  }, [native, targetId]);

  const addFile = async () => {
    if (!native) {
      picker.current?.click();
      return;
    }
    try {
      const picked = await pickFiles({ multiple: true });
      if (picked) await addPaths(Array.isArray(picked) ? picked : [picked]);
    } catch (e) {
      showError(e);
    }
  };

  const dragProps = native
    ? {}
    : {
        onDragOver: (e: DragEvent) => {
          if (!e.dataTransfer.types.includes('Files')) return;
          e.preventDefault();
          setOver(true);
        },
        onDragLeave: (e: DragEvent) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setOver(false);
        },
        onDrop: (e: DragEvent) => {
          if (e.dataTransfer.files.length === 0) return;
          e.preventDefault();
          setOver(false);
          void addBlobs([...e.dataTransfer.files]);
        },
      };

  const onPaste = (e: ClipboardEvent) => {
    const files = [...e.clipboardData.files];
    if (files.length === 0) return;
    e.preventDefault();
    void addBlobs(files);
  };

  const namedPath = async (a: Attachment, then: (p: string) => Promise<void>) => {
    if (!native) return;
    try {
      await then(await api.attachmentPath(a.id, true));
    } catch (e) {
      showError(e);
    }
  };

  const open = async (a: Attachment) => {
    const kind = previewKind(a.mime);
    if (!kind) return namedPath(a, openPath);
    try {
      setPreview({ a, kind, url: localFileUrl(await api.attachmentPath(a.id, false)) });
    } catch (e) {
      showError(e);
    }
  };

  const rename = async (a: Attachment, text: string) => {
    setEditing(null);
    const name = renameTo(text, a.name);
    if (!name) return;
    try {
      const next = (await api.attachmentRename(a.id, name)) as Attachment;
      setList((l) => (l ?? []).map((x) => (x.id === a.id ? next : x)));
    } catch (e) {
      showError(e);
    }
  };

  const remove = async (a: Attachment) => {
    const mine = current.current;
    try {
      await api.attachmentDelete(a.id);
    } catch (e) {
      showError(e);
      return;
    }
    if (current.current === mine) setList((l) => (l ?? []).filter((x) => x.id !== a.id));
    offerUndo(`removed ${a.name}`, async () => {
      const back = (await api.attachmentRestore(a.id)) as Attachment;
      addTop(mine, [back]);
    });
  };

  const count = list?.length ?? 0;
  return (
    <div
      id={targetId}
      data-file-drop-target
      tabIndex={-1}
      onPaste={onPaste}
      {...dragProps}
      className={cn('rounded-lg outline-none transition-colors', over && 'bg-brand/5 ring-2 ring-brand/40')}
    >
      <Section
        title="Files"
        count={count}
        action={
          <Button size="sm" variant="ghost" onClick={() => void addFile()}>
            <Plus size={13} aria-hidden />
            Add file
          </Button>
        }
      >
        <input
          ref={picker}
          type="file"
          multiple
          hidden
          aria-hidden
          tabIndex={-1}
          onChange={(e) => {
            const files = [...(e.target.files ?? [])];
            e.target.value = '';
            void addBlobs(files);
          }}
        />
        <ul className="space-y-0.5">
          {busy.map((b) => (
            <li key={`busy${b.key}`} data-busy className="flex items-center gap-2 px-1 py-1 text-muted-foreground">
              <Loader2 size={14} className="animate-spin" aria-hidden />
              <span className="truncate">{`Adding ${b.name}…`}</span>
            </li>
          ))}
          {(list ?? []).map((a) => (
            <Row
              key={a.id}
              a={a}
              native={native}
              editing={editing === a.id}
              onOpen={() => void open(a)}
              onReveal={() => void namedPath(a, revealPath)}
              onOpenWithApp={() => void namedPath(a, openPath)}
              onRename={() => setEditing(a.id)}
              onRenamed={(t) => void rename(a, t)}
              onCancelRename={() => setEditing(null)}
              onRemove={() => void remove(a)}
            />
          ))}
        </ul>
        {list !== null && list.length === 0 && busy.length === 0 && <p className="text-muted-foreground">Drop files here, paste one, or use Add file</p>}
      </Section>
      <Dialog open={preview !== null} onOpenChange={(o) => !o && setPreview(null)} title={preview?.a.name ?? ''} width={960}>
        {preview && (
          <div className="flex h-[calc(85vh-5rem)] items-center justify-center">
            {preview.kind === 'image' ? (
              <img src={preview.url} alt={preview.a.name} className="max-h-full max-w-full object-contain" />
            ) : (
              // No allow-same-origin, no scripts: the file stays an opaque origin.
              <iframe title={preview.a.name} src={preview.url} sandbox="" className="h-full w-full rounded-md border border-border" />
            )}
          </div>
        )}
      </Dialog>
    </div>
  );
}

function Row({
  a,
  native,
  editing,
  onOpen,
  onReveal,
  onOpenWithApp,
  onRename,
  onRenamed,
  onCancelRename,
  onRemove,
}: {
  a: Attachment;
  native: boolean;
  editing: boolean;
  onOpen: () => void;
  onReveal: () => void;
  onOpenWithApp: () => void;
  onRename: () => void;
  onRenamed: (text: string) => void;
  onCancelRename: () => void;
  onRemove: () => void;
}) {
  const kind = iconKind(a.mime);
  const Icon = kind === 'image' ? ImageIcon : kind === 'document' ? FileText : FileIcon;
  const cancelled = useRef(false);
  // The menu gives focus back to its button on closing; after Rename the name field keeps it.
  const renaming = useRef(false);
  return (
    <li data-attachment={a.id} className="group flex items-center gap-2 rounded-md px-1 py-1 hover:bg-accent/50">
      <Icon size={15} className="shrink-0 text-muted-foreground" aria-hidden />
      <div className="min-w-0 flex-1">
        {editing ? (
          <input
            aria-label="File name"
            autoFocus
            defaultValue={a.name}
            onFocus={() => (cancelled.current = false)}
            onBlur={(e) => !cancelled.current && onRenamed(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                e.currentTarget.blur();
              } else if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                cancelled.current = true;
                onCancelRename();
              }
            }}
            className="h-7 w-full rounded-md border border-input bg-background px-1.5 outline-none focus:ring-2 focus:ring-ring"
          />
        ) : (
          <Tip text={previewKind(a.mime) ? 'Preview' : 'Open'}>
            <button type="button" onClick={onOpen} className="max-w-full truncate text-left hover:underline">
              {a.name}
            </button>
          </Tip>
        )}
        <Tip text={dayTimeLabel(a.addedAt)}>
          <div className="text-xs text-muted-foreground">{`${formatSize(a.sizeBytes)} · ${relativeTime(a.addedAt)}`}</div>
        </Tip>
      </div>
      <DropdownMenu.Root>
        <DropdownMenu.Trigger asChild>
          <Button
            size="icon"
            variant="ghost"
            aria-label={`Actions for ${a.name}`}
            className="opacity-0 group-focus-within:opacity-100 group-hover:opacity-100 focus-visible:opacity-100 data-[state=open]:opacity-100"
          >
            <MoreHorizontal size={14} />
          </Button>
        </DropdownMenu.Trigger>
        <DropdownMenu.Portal>
          <DropdownMenu.Content
            align="end"
            sideOffset={4}
            onCloseAutoFocus={(e) => {
              if (!renaming.current) return;
              renaming.current = false;
              e.preventDefault();
            }}
            className="z-50 min-w-44 rounded-lg border border-border bg-popover p-1 shadow-lg"
          >
            <DropdownMenu.Item className={itemClass} disabled={!native} onSelect={onOpenWithApp}>
              Open
            </DropdownMenu.Item>
            <DropdownMenu.Item className={itemClass} disabled={!native} onSelect={onReveal}>
              {`Show in ${fileManagerName}`}
            </DropdownMenu.Item>
            <DropdownMenu.Item
              className={itemClass}
              onSelect={() => {
                renaming.current = true;
                onRename();
              }}
            >
              Rename
            </DropdownMenu.Item>
            <DropdownMenu.Item className={cn(itemClass, 'text-destructive')} onSelect={onRemove}>
              Remove
            </DropdownMenu.Item>
          </DropdownMenu.Content>
        </DropdownMenu.Portal>
      </DropdownMenu.Root>
    </li>
  );
}
