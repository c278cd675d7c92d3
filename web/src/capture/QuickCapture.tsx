import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Bell, Briefcase, StickyNote, UserRound, type LucideIcon } from 'lucide-react';
import { Tooltip } from 'radix-ui';
import { askNotificationsOnce } from '../actions/notifications';
import { api } from '../api/client';
import { emitEvent, isNativeApp, onEvent } from '../backend/transport';
import { dayTimeLabel, toSeconds } from '../format/dates';
import { formatMoney } from '../format/money';
import { isCommandKey, shortcutLabel } from '../platform';
import { Toaster } from '../toast/Toaster';
import { cn } from '../ui/cn';
import { KeyCap } from '../ui/KeyCap';
import { Tip } from '../ui/tip';
import { parseContactText, parseDealText, parseFollowupText, parseNoteText } from './parsers';
import { captureErrorText, saveCapture, type CaptureMode } from './save';

interface ModeInfo {
  mode: CaptureMode;
  label: string;
  icon: LucideIcon;
  hint: string;
  placeholder: string;
}

export const captureModes: ModeInfo[] = [
  { mode: 'contact', label: 'Contact', icon: UserRound, hint: 'Add an email or phone, @Company and #tags', placeholder: 'Maya Lindqvist maya@lindqvist.se @Northwind #lead' },
  { mode: 'note', label: 'Note', icon: StickyNote, hint: "Start with @[Name] for who it's about", placeholder: '@[Maya Lindqvist] Liked the demo, call back Thursday' },
  { mode: 'followup', label: 'Follow-up', icon: Bell, hint: 'Say when: tomorrow 3pm, Friday, in 2 weeks', placeholder: 'Send the proposal @[Maya Lindqvist] tomorrow 3pm' },
  { mode: 'deal', label: 'Deal', icon: Briefcase, hint: 'Add a value and @Company', placeholder: 'Website redesign 12k @Northwind' },
];

// The card fades out over this long before the window is asked to hide.
const fadeMs = 80;

type Reading = [label: string, value: string, muted?: boolean][];

/** What the line says in its mode, as label and value pairs, empty ones left out. */
export function readLine(mode: CaptureMode, line: string, now: Date = new Date()): Reading {
  const out: Reading = [];
  const add = (label: string, value: string | null | undefined, muted = false) => {
    if (value) out.push([label, value, muted]);
  };
  switch (mode) {
    case 'contact': {
      const p = parseContactText(line);
      add('Name', p.name);
      add('Email', p.email);
      add('Phone', p.phone);
      add('Company', p.company);
      add('Tags', p.tags.join(', '));
      break;
    }
    case 'note': {
      const p = parseNoteText(line);
      if (p.contact) add('For', p.contact);
      else add('For', 'Add @[Name] to choose a contact', true);
      add('Note', p.body);
      break;
    }
    case 'followup': {
      const p = parseFollowupText(line, now, '09:00');
      add('Do', p.note);
      if (p.dueAt) add('When', dayTimeLabel(toSeconds(p.dueAt), now));
      else add('When', 'Add a date, e.g. tomorrow 3pm', true);
      add('For', p.contact);
      break;
    }
    case 'deal': {
      const p = parseDealText(line);
      add('Deal', p.title);
      if (p.valueCents !== 0) add('Value', formatMoney(p.valueCents, p.currency ?? 'USD'));
      add('Company', p.company);
      break;
    }
  }
  return out;
}

/** The quick-capture window: one line becomes a contact, a note, a follow-up or a deal. */
export function QuickCapture() {
  const [mode, setMode] = useState<CaptureMode>('contact');
  const [line, setLine] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [shown, setShown] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const busy = useRef(false);
  const hideTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  const show = useCallback(() => {
    clearTimeout(hideTimer.current);
    setLine('');
    setError(null);
    setShown(true);
    requestAnimationFrame(() => input.current?.focus());
  }, []);

  const dismiss = useCallback(() => {
    setShown(false);
    clearTimeout(hideTimer.current);
    hideTimer.current = setTimeout(() => {
      if (isNativeApp()) void api.captureHide().catch(() => {});
    }, fadeMs);
  }, []);

  useEffect(() => {
    document.documentElement.classList.add('capture-window');
    show();
    if (!isNativeApp()) return;
    const subs = [onEvent('capture:show', show), onEvent('capture:dismiss', dismiss)];
    return () => {
      for (const s of subs) void s.then((off) => off());
    };
  }, [show, dismiss]);

  const choose = (m: CaptureMode) => {
    setMode(m);
    setError(null);
  };

  const save = async () => {
    if (busy.current || !line.trim()) return;
    busy.current = true;
    setSaving(true);
    try {
      const saved = await saveCapture(mode, line, api);
      if (saved.kind === 'followup') void askNotificationsOnce();
      if (isNativeApp()) {
        emitEvent('capture:saved', saved);
        dismiss();
      } else {
        // A browser tab has no window to hide: the card empties, ready for the next line.
        show();
      }
    } catch (e) {
      setError(captureErrorText(e));
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    const at = captureModes.findIndex((m) => m.mode === mode);
    if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void save();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      dismiss();
    } else if (e.key === 'Tab' && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      const n = captureModes.length;
      choose(captureModes[(at + (e.shiftKey ? n - 1 : 1)) % n].mode);
    } else if (isCommandKey(e) && /^Digit[1-4]$/.test(e.nativeEvent.code)) {
      e.preventDefault();
      choose(captureModes[Number(e.nativeEvent.code.slice(5)) - 1].mode);
    }
  };

  const info = captureModes.find((m) => m.mode === mode)!;
  const Icon = info.icon;
  let reading: ReactNode;
  if (error) {
    reading = (
      <span role="alert" className="text-destructive">
        {error}
      </span>
    );
  } else if (saving) {
    reading = <span className="text-muted-foreground">Saving</span>;
  } else if (!line.trim()) {
    reading = <span className="text-muted-foreground">{info.hint}</span>;
  } else {
    reading = readLine(mode, line).map(([label, value, muted]) => (
      <span key={label} className="mr-4 whitespace-nowrap">
        <span className="text-muted-foreground">{label}</span> <span className={cn(muted ? 'text-muted-foreground italic' : 'font-medium')}>{value}</span>
      </span>
    ));
  }

  return (
    <Tooltip.Provider delayDuration={400}>
      <div className="flex h-full items-start justify-center p-0">
        <div
          aria-hidden={!shown}
          data-shown={shown}
          className={cn(
            'flex h-[132px] w-full flex-col overflow-hidden rounded-xl border border-border bg-background shadow-xl',
            'transition-[opacity,transform] duration-[var(--duration-fast)] ease-out',
            shown ? 'scale-100 opacity-100' : 'pointer-events-none scale-[0.98] opacity-0 duration-[var(--duration-instant)]',
          )}
        >
          <div className="flex h-14 shrink-0 items-center gap-3 px-4">
            <Icon aria-hidden className="size-5 shrink-0 text-muted-foreground" />
            <input
              ref={input}
              aria-label={`Quick capture: ${info.label}`}
              className="min-w-0 flex-1 bg-transparent text-[18px] outline-none placeholder:text-muted-foreground/60"
              placeholder={info.placeholder}
              value={line}
              spellCheck={false}
              autoComplete="off"
              onChange={(e) => {
                setLine(e.target.value);
                setError(null);
              }}
              onKeyDown={onKeyDown}
            />
          </div>
          <div aria-live="polite" data-testid="capture-reading" className="flex min-h-0 flex-1 items-center overflow-hidden px-4 text-[13px]">
            {reading}
          </div>
          <div className="flex h-10 shrink-0 items-center justify-between border-t border-border px-2 text-xs text-muted-foreground">
            <div role="tablist" aria-label="Capture as" className="flex gap-0.5">
              {captureModes.map((m, i) => (
                <Tip key={m.mode} text={`${m.label} (${shortcutLabel(String(i + 1))})`}>
                  <button
                    type="button"
                    role="tab"
                    aria-selected={m.mode === mode}
                    tabIndex={-1}
                    className={cn('rounded-md px-2 py-1', m.mode === mode ? 'bg-muted text-foreground' : 'hover:text-foreground')}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => {
                      choose(m.mode);
                      input.current?.focus();
                    }}
                  >
                    {m.label}
                  </button>
                </Tip>
              ))}
            </div>
            <div className="flex items-center gap-3 pr-2">
              <span className="flex items-center gap-1">
                <KeyCap>Tab</KeyCap> Type
              </span>
              <span className="flex items-center gap-1">
                <KeyCap>↵</KeyCap> Save
              </span>
              <span className="flex items-center gap-1">
                <KeyCap>Esc</KeyCap> Close
              </span>
            </div>
          </div>
        </div>
      </div>
      <Toaster />
    </Tooltip.Provider>
  );
}
