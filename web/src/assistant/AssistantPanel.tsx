import { useCallback, useEffect, useRef } from 'react';
import { useNavigate } from 'react-router';
import { AnimatePresence, motion } from 'motion/react';
import { ExternalLink, Plus, X } from 'lucide-react';
import { api } from '../api/client';
import type { Id } from '../api/types';
import { transitions } from '../theme/motion';
import { Button } from '../ui/button';
import { setSidePanel } from '../ui/dialog';
import { Tip } from '../ui/tip';
import { AssistantConversation } from './AssistantConversation';
import { assistantStore, refreshAiStatus, subscribeAiEvents, useAssistant } from './assistantStore';
import { useLatest } from '../records/useLatest';

// The assistant beside any screen, about the record the user is looking at.

const close = () => assistantStore.setState({ panelOpen: false });

/** Something that takes Escape for itself is open: a menu or a list box. */
const popupOpen = () => document.querySelector('[role="menu"], [role="listbox"]') !== null;
/** A dialog is open (a confirmation, or a Radix dialog or popover; not a record sheet). */
const dialogOpen = () => document.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"]') !== null;

export function AssistantPanel() {
  const open = useAssistant((s) => s.panelOpen);
  return <AnimatePresence>{open && <Panel key="assistant-panel" />}</AnimatePresence>;
}

function Panel() {
  const navigate = useNavigate();
  const threadId = useAssistant((s) => s.panelThreadId);
  const context = useAssistant((s) => s.panelContext);
  const ref = useRef<HTMLElement | null>(null);
  // Dialogs opened while the panel is here are not modal, and leave it usable.
  const attach = useCallback((el: HTMLElement | null) => {
    ref.current = el;
    setSidePanel(el);
  }, []);

  useEffect(() => {
    subscribeAiEvents();
    void refreshAiStatus();
  }, [context]);

  // The record's thread, handed to the store once it is known for the record shown now.
  const thread = useLatest(
    context
      ? () =>
          api.aiThreadFor(context.entity, context.id).then(
            (id) => ({ context, id: typeof id === 'number' ? (id as Id) : null }),
            () => ({ context, id: null }),
          )
      : null,
    [context],
  );
  useEffect(() => {
    if (thread && thread.context === context) assistantStore.setState({ panelThreadId: thread.id });
  }, [thread, context]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape' || e.defaultPrevented || popupOpen()) return;
      const inside = ref.current?.contains(e.target as Node) ?? false;
      if (dialogOpen() && !inside) return;
      e.preventDefault();
      close();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  return (
    <motion.aside
      ref={attach}
      aria-label="Assistant"
      data-assistant-panel
      initial={{ x: 400 }}
      animate={{ x: 0, transition: transitions.base }}
      exit={{ x: 400, transition: transitions.exitFast }}
      className="fixed inset-y-0 right-0 z-40 flex w-[400px] max-w-full flex-col border-l border-border bg-background shadow-2xl"
    >
      <header className="flex h-12 shrink-0 items-center gap-1 border-b border-border pr-2 pl-4">
        <h2 className="min-w-0 flex-1 truncate text-sm font-medium">Assistant{context ? ` · ${context.name}` : ''}</h2>
        <Tip text="New conversation">
          <Button size="icon" variant="ghost" aria-label="New conversation" onClick={() => assistantStore.setState({ panelThreadId: null })}>
            <Plus size={15} />
          </Button>
        </Tip>
        <Tip text="Open in the Assistant view">
          <Button
            size="icon"
            variant="ghost"
            aria-label="Open in the Assistant view"
            onClick={() => {
              close();
              navigate(threadId !== null ? `/assistant/${threadId}` : '/assistant');
            }}
          >
            <ExternalLink size={15} />
          </Button>
        </Tip>
        <Tip text="Close (Esc)">
          <Button size="icon" variant="ghost" aria-label="Close" onClick={close}>
            <X size={15} />
          </Button>
        </Tip>
      </header>
      <div className="min-h-0 flex-1">
        <AssistantConversation
          key={`${threadId ?? 'new'}:${context ? `${context.entity}${context.id}` : ''}`}
          threadId={threadId}
          context={context}
          compact
          autoFocus
          onThread={(id) => assistantStore.setState({ panelThreadId: id })}
        />
      </div>
    </motion.aside>
  );
}
