import { useEffect, useRef, useState } from 'react';
import { RadioGroup } from 'radix-ui';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { setSetting } from '../actions/records';
import { acceleratorLabel, settingsWords } from '../platform';
import { appStore, useApp } from '../store/appStore';
import { cn } from '../ui/cn';
import { fieldClass, Row, Section, SwitchRow } from './blocks';
import { acceleratorFromKey, readCurrency, readStaleDays, readTime } from './text';

// Appearance, deal defaults, reminders and the quick-capture shortcut.

const themes = [
  ['system', 'System'],
  ['light', 'Light'],
  ['dark', 'Dark'],
] as const;

export function AppearanceSection() {
  const theme = useApp((s) => s.settings.theme) || 'system';
  return (
    <Section title="Appearance">
      <Row label="Theme">
        <RadioGroup.Root aria-label="Theme" value={theme} onValueChange={(v) => void setSetting('theme', v)} className="flex rounded-md border border-border p-0.5">
          {themes.map(([value, label]) => (
            <RadioGroup.Item
              key={value}
              value={value}
              className="rounded px-2.5 py-1 text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring data-[state=checked]:bg-secondary data-[state=checked]:font-medium"
            >
              {label}
            </RadioGroup.Item>
          ))}
        </RadioGroup.Root>
      </Row>
      {settingsWords.translucentSidebar && (
        <SwitchRow label="Translucent sidebar" hint="Uses about 100 MB more memory. Takes effect the next time the app opens." setting="vibrancy" />
      )}
    </Section>
  );
}

/** A field filled from a setting that re-reads the setting when it changes elsewhere. */
function useSettingField(key: string, fallback: string) {
  const stored = useApp((s) => s.settings[key]) ?? fallback;
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  return [stored, text, setText] as const;
}

export function DealsSection() {
  const [currency, currencyText, setCurrencyText] = useSettingField('currency', 'USD');
  const [, daysText, setDaysText] = useSettingField('staleDealDays', '14');
  return (
    <Section title="Deals">
      <Row label="Default currency" hint="Used for new deals.">
        <input
          aria-label="Default currency"
          className={cn(fieldClass, 'w-16 text-center uppercase')}
          value={currencyText}
          onChange={(e) => setCurrencyText(e.target.value)}
          onBlur={() => {
            const code = readCurrency(currencyText);
            if (code === null) {
              setCurrencyText(currency);
              return;
            }
            setCurrencyText(code);
            if (code !== currency) void setSetting('currency', code);
          }}
        />
      </Row>
      <Row label="Deals need attention after" hint="Open deals with no activity for this many days show on Today.">
        <input
          aria-label="Days without activity"
          type="number"
          min={1}
          className={cn(fieldClass, 'w-20 text-right tabular-nums')}
          value={daysText}
          onChange={(e) => setDaysText(e.target.value)}
          onBlur={() => {
            const days = readStaleDays(daysText);
            setDaysText(days);
            void setSetting('staleDealDays', days);
          }}
        />
        <span className="text-muted-foreground">days</span>
      </Row>
    </Section>
  );
}

export function RemindersSection() {
  const [, time, setTime] = useSettingField('notifyTime', '09:00');
  return (
    <Section title="Reminders">
      <Row label="Default reminder time" hint="Follow-ups set for a day without a time remind you at this time.">
        <input
          aria-label="Default reminder time"
          type="time"
          className={cn(fieldClass, 'w-28')}
          value={time}
          onChange={(e) => setTime(e.target.value)}
          onBlur={() => {
            const t = readTime(time);
            if (t !== null) void setSetting('notifyTime', t);
          }}
        />
      </Row>
      <SwitchRow label={settingsWords.keepRunning} hint={settingsWords.keepRunningHint} setting="menuBar" />
      <SwitchRow label={settingsWords.launcherBadge} setting="dockBadge" />
    </Section>
  );
}

export function QuickCaptureSection() {
  return (
    <Section title="Quick capture">
      <Row label="Global shortcut" hint="Opens quick capture from any app, even with the window closed.">
        <ShortcutRecorder />
      </Row>
    </Section>
  );
}

/** Records a new capture shortcut from the next key press that has a modifier and a key. */
export function ShortcutRecorder() {
  const stored = useApp((s) => s.settings.quickCaptureShortcut) ?? 'Control+Alt+Space';
  const [recording, setRecording] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopImmediatePropagation();
      if (e.key === 'Escape') {
        setRecording(false);
        return;
      }
      const accel = acceleratorFromKey(e);
      if (!accel) return;
      setRecording(false);
      void saveShortcut(accel);
    };
    const stop = () => setRecording(false);
    window.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', stop);
    return () => {
      window.removeEventListener('keydown', onKey, true);
      window.removeEventListener('blur', stop);
    };
  }, [recording]);
  return (
    <button
      ref={button}
      type="button"
      aria-label="Quick capture shortcut. Press to record a new one."
      className={cn(
        'h-8 min-w-28 rounded-md border px-3 font-mono text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring',
        recording ? 'border-brand text-brand' : 'border-border bg-background',
      )}
      onClick={() => {
        button.current?.focus();
        setRecording((r) => !r);
      }}
      onBlur={() => setRecording(false)}
    >
      {recording ? 'Press keys…' : acceleratorLabel(stored)}
    </button>
  );
}

async function saveShortcut(accelerator: string) {
  try {
    await api.setCaptureShortcut(accelerator);
    appStore.setState({ settings: { ...appStore.getState().settings, quickCaptureShortcut: accelerator } });
  } catch (e) {
    showError(e);
  }
}
