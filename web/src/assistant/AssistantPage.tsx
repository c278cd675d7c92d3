import { useEffect, useRef, useState } from 'react';
import { useNavigate, useParams } from 'react-router';
import { DropdownMenu } from 'radix-ui';
import { MoreHorizontal, Pin } from 'lucide-react';
import type { Id } from '../api/types';
import { PageHeader } from '../shell/PageHeader';
import { relativeTime } from '../format/dates';
import { computerName } from '../platform';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { AssistantConversation } from './AssistantConversation';
import { assistantStore, deleteThread, loadThreads, refreshAiStatus, subscribeAiEvents, updateThread, useAssistant } from './assistantStore';
import { paneReady } from './conversation';
import type { ThreadRow } from './types';

// The Assistant page: saved conversations on the left, the open one on the right.

const menuItem = 'rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

export function conversationCount(n: number): string {
  return `${n} conversation${n === 1 ? '' : 's'}`;
}

function Row({ row, open, busy, onDeleted }: { row: ThreadRow; open: boolean; busy: boolean; onDeleted: () => void }) {
  const navigate = useNavigate();
  const [renaming, setRenaming] = useState(false);
  const title = row.title ?? '';
  const shown = title !== '' ? title : 'New conversation';
  const finish = (text: string) => {
    setRenaming(false);
    if (text.trim() !== title.trim()) void updateThread(row.id, { title: text });
  };
  return (
    <li className={cn('group relative flex items-start rounded-md', open ? 'bg-accent' : 'hover:bg-accent/60')}>
      {renaming ? (
        <input
          aria-label="Conversation name"
          autoFocus
          defaultValue={title}
          className="m-1 h-7 flex-1 rounded border border-border bg-background px-2 text-sm"
          onBlur={(e) => finish(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') e.currentTarget.blur();
            else if (e.key === 'Escape') {
              e.preventDefault();
              e.stopPropagation();
              setRenaming(false);
            }
          }}
        />
      ) : (
        <button type="button" aria-current={open ? 'page' : undefined} onClick={() => navigate(`/assistant/${row.id}`)} className="min-w-0 flex-1 px-2.5 py-1.5 text-left">
          <span className="flex items-center gap-1 text-sm">
            {row.pinned && <Pin size={11} aria-label="Pinned" className="shrink-0 text-muted-foreground" />}
            <span className="truncate">{shown}</span>
          </span>
          <span className="block truncate text-xs text-muted-foreground">{busy ? 'Answering…' : row.snippet ? row.snippet : relativeTime(row.updatedAt)}</span>
        </button>
      )}
      {!renaming && (
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <Button size="icon" variant="ghost" aria-label={`Actions for ${title !== '' ? title : 'conversation'}`} className="m-1 opacity-60 group-hover:opacity-100">
              <MoreHorizontal size={14} />
            </Button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content align="end" sideOffset={4} className="z-50 min-w-36 rounded-lg border border-border bg-popover p-1 shadow-lg">
              <DropdownMenu.Item className={menuItem} onSelect={() => void updateThread(row.id, { pinned: !row.pinned })}>
                {row.pinned ? 'Unpin' : 'Pin'}
              </DropdownMenu.Item>
              <DropdownMenu.Item className={menuItem} onSelect={() => setRenaming(true)}>
                Rename
              </DropdownMenu.Item>
              <DropdownMenu.Item
                className={cn(menuItem, 'text-destructive')}
                onSelect={async () => {
                  if (await deleteThread(row.id)) onDeleted();
                }}
              >
                Delete
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
      )}
    </li>
  );
}

export function AssistantPage() {
  const params = useParams();
  const navigate = useNavigate();
  const raw = Number(params.id);
  const routeId: Id | null = Number.isInteger(raw) && raw > 0 ? raw : null;
  const threads = useAssistant((s) => s.threads);
  const status = useAssistant((s) => s.status);
  const live = useAssistant((s) => s.live);
  const [search, setSearch] = useState('');
  const routeRef = useRef(routeId);
  routeRef.current = routeId;

  useEffect(() => {
    subscribeAiEvents();
    void refreshAiStatus();
  }, []);
  useEffect(() => {
    assistantStore.setState({ viewThreadId: routeId });
  }, [routeId]);
  useEffect(() => {
    const t = setTimeout(() => void loadThreads(search), 150);
    return () => clearTimeout(t);
  }, [search]);

  // Pinned conversations first; otherwise the backend's order.
  const rows = [...threads.filter((t) => t.pinned), ...threads.filter((t) => !t.pinned)];
  const subtitle = search === '' && rows.length > 0 ? conversationCount(rows.length) : undefined;
  if (status !== null && !paneReady(status)) {
    return (
      <div className="flex h-full flex-col">
        <PageHeader title="Assistant" />
        <main aria-label="Conversation" className="min-h-0 flex-1">
          <AssistantConversation threadId={null} context={null} />
        </main>
      </div>
    );
  }
  return (
    <div className="flex h-full flex-col">
      <PageHeader title="Assistant" subtitle={subtitle}>
        <Button variant="outline" size="sm" onClick={() => navigate('/assistant')}>
          New conversation
        </Button>
      </PageHeader>
      <div className="flex min-h-0 flex-1">
        <nav aria-label="Conversations" className="flex w-64 shrink-0 flex-col border-r border-border">
          <div className="p-2">
            <input
              type="search"
              aria-label="Search conversations"
              placeholder="Search conversations"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
              className="h-8 w-full rounded-md border border-border bg-background px-2.5 text-sm"
            />
          </div>
          {rows.length === 0 ? (
            <p className="px-3 py-2 text-sm text-muted-foreground">
              {search !== '' ? 'No conversations match.' : `Conversations you start are saved here, on this ${computerName}`}
            </p>
          ) : (
            <ul className="min-h-0 flex-1 space-y-0.5 overflow-y-auto px-1.5 pb-2">
              {rows.map((row) => {
                const entry = live.get(row.id);
                return (
                  <Row
                    key={row.id}
                    row={row}
                    open={row.id === routeId}
                    busy={!!entry && !entry.error}
                    onDeleted={() => {
                      if (routeRef.current === row.id) navigate('/assistant', { replace: true });
                    }}
                  />
                );
              })}
            </ul>
          )}
        </nav>
        <main aria-label="Conversation" className="min-w-0 flex-1">
          <AssistantConversation key={routeId ?? 'new'} threadId={routeId} context={null} autoFocus onThread={(id) => navigate(`/assistant/${id}`, { replace: true })} />
        </main>
      </div>
    </div>
  );
}
