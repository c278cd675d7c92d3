import { useEffect, useRef, useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { setSetting } from '../actions/records';
import { pickFiles } from '../backend/transport';
import { quoteWords } from '../platform';
import { LookChooser } from '../quotes/LookChooser';
import { accentOf, paperOf, percentText, styleOf } from '../quotes/quoteMath';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { fieldClass, Row, Section, SwitchRow } from './blocks';
import { readRenewalDays, readTaxSetting } from './text';
import { useLatest } from '../records/useLatest';

// What quotes print about the user's business, and the defaults of new quotes.

/** A setting's text field that commits on leaving when its text changed. */
function SettingField({
  setting,
  label,
  lines = 1,
  placeholder,
  show = (v) => v,
  read = (t) => t,
  className,
}: {
  setting: string;
  label: string;
  lines?: number;
  placeholder?: string;
  show?: (stored: string) => string;
  read?: (text: string) => string | null;
  className?: string;
}) {
  const stored = useApp((s) => s.settings[setting]) ?? '';
  const [text, setText] = useState(show(stored));
  const showRef = useRef(show);
  showRef.current = show;
  // Follows the stored value only: a reading given inline must not reset what is being typed.
  useEffect(() => setText(showRef.current(stored)), [stored]);
  const commit = () => {
    if (text === show(stored)) return;
    const v = read(text);
    if (v === null) {
      setText(show(stored));
      return;
    }
    setText(show(v));
    if (v !== stored) void setSetting(setting, v);
  };
  const common = {
    'aria-label': label,
    value: text,
    placeholder,
    onBlur: commit,
  };
  if (lines > 1) {
    return <textarea {...common} rows={lines} onChange={(e) => setText(e.target.value)} className={cn(fieldClass, 'h-auto w-72 resize-y py-1.5', className)} />;
  }
  return (
    <input {...common} onChange={(e) => setText(e.target.value)} onKeyDown={(e) => e.key === 'Enter' && e.currentTarget.blur()} className={cn(fieldClass, 'w-72', className)} />
  );
}

const taxShow = (v: string) => {
  const n = Number.parseInt(v, 10);
  return v.trim() === '' || !Number.isFinite(n) ? '' : percentText(n);
};
const trimmed = (t: string) => t.trim();

function LogoBox() {
  const name = useApp((s) => s.settings.businessLogo) ?? '';
  const url = useLatest(name ? () => api.businessLogo().catch(() => '') : null, [name]) ?? '';
  const store = (v: string) => appStore.setState({ settings: { ...appStore.getState().settings, businessLogo: v } });
  const choose = async () => {
    try {
      const path = await pickFiles({ filters: [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg', 'svg'] }] });
      if (typeof path !== 'string') return;
      store((await api.businessLogoSet(path)) ?? '');
    } catch (e) {
      showError(e);
    }
  };
  const remove = async () => {
    try {
      await api.businessLogoSet(null);
      store('');
    } catch (e) {
      showError(e);
    }
  };
  return (
    <div className="flex items-center gap-3">
      <div className="flex h-14 w-28 items-center justify-center overflow-hidden rounded-md border border-dashed border-border bg-background">
        {url ? <img src={url} alt="Logo" className="max-h-full max-w-full object-contain" /> : <span className="text-xs text-muted-foreground">No logo</span>}
      </div>
      <Button size="sm" variant="outline" onClick={() => void choose()}>
        {name ? 'Change logo' : 'Add logo'}
      </Button>
      {name && (
        <Button size="sm" variant="ghost" onClick={() => void remove()}>
          Remove
        </Button>
      )}
    </div>
  );
}

function AccentRow() {
  const stored = useApp((s) => s.settings.accentColor);
  const accent = accentOf(stored);
  const [color, setColor] = useState(accent);
  useEffect(() => setColor(accent), [accent]);
  // The picker reports every step of a drag; only the colour it rests on is stored.
  useEffect(() => {
    if (color.toLowerCase() === accent.toLowerCase()) return;
    const t = setTimeout(() => void setSetting('accentColor', color), 300);
    return () => clearTimeout(t);
  }, [color, accent]);
  return (
    <Row label="Accent color">
      <input
        type="color"
        aria-label="Accent color"
        value={color}
        onChange={(e) => setColor(e.target.value)}
        className="h-8 w-10 cursor-pointer rounded border border-border bg-background p-0.5"
      />
      <span data-accent-text className="w-16 font-mono text-xs text-muted-foreground">
        {color}
      </span>
    </Row>
  );
}

function PaperRow() {
  const stored = useApp((s) => s.settings.paperSize);
  const shown = paperOf(stored, typeof navigator === 'undefined' ? 'en-US' : navigator.language).letter ? 'letter' : 'a4';
  return (
    <Row label="Paper">
      <select aria-label="Paper" value={shown} onChange={(e) => void setSetting('paperSize', e.target.value)} className={fieldClass}>
        <option value="a4">A4</option>
        <option value="letter">US Letter</option>
      </select>
    </Row>
  );
}

export function BusinessSection() {
  const style = styleOf(useApp((s) => s.settings.quoteStyle));
  const accent = accentOf(useApp((s) => s.settings.accentColor));
  return (
    <Section title="Business" anchor="business">
      <p className="px-4 py-3 text-muted-foreground">{quoteWords.businessNote}</p>
      <Row label="Logo">
        <LogoBox />
      </Row>
      <Row label="Business name">
        <SettingField setting="businessName" label="Business name" read={trimmed} />
      </Row>
      <Row label="Tax ID">
        <SettingField setting="businessTaxId" label="Tax ID" read={trimmed} />
      </Row>
      <Row label="Address">
        <SettingField setting="businessAddress" label="Address" lines={3} placeholder={'Street\nCity, postcode\nCountry'} />
      </Row>
      <Row label="Payment details">
        <SettingField setting="businessPayment" label="Payment details" lines={3} placeholder="Bank, IBAN, or how to pay" />
      </Row>
      <div className="space-y-2 px-4 py-3">
        <div>Style for new quotes</div>
        <LookChooser label="Style for new quotes" value={style} accent={accent} onChange={(s) => void setSetting('quoteStyle', s)} />
        <div className="text-xs text-muted-foreground">Each quote can change it in the editor</div>
      </div>
      <Row label="Default terms for new quotes">
        <SettingField setting="defaultTerms" label="Default terms for new quotes" lines={2} placeholder="e.g. 50% upfront, the rest on delivery. Valid for 30 days." />
      </Row>
      <AccentRow />
      <Row label="Quote number prefix">
        <SettingField setting="quotePrefix" label="Quote number prefix" placeholder="Q-" className="w-24" />
      </Row>
      <Row label="Default tax rate (%)">
        <SettingField setting="defaultTaxBp" label="Default tax rate (%)" show={taxShow} read={readTaxSetting} className="w-24 text-right" />
      </Row>
      <SwitchRow label="Keep the deal value in step with its latest quote" setting="quoteSyncsDeal" onUnlessFalse />
      <PaperRow />
      <Row label="Renewal reminder">
        <SettingField setting="renewalReminderDays" label="Renewal reminder" show={(v) => v || '30'} read={readRenewalDays} className="w-16 text-right" />
        <span className="text-muted-foreground">days before</span>
      </Row>
    </Section>
  );
}
