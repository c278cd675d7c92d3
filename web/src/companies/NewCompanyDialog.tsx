import { useEffect, useState } from 'react';
import type { Company } from '../api/types';
import { createCompany } from '../actions/records';
import { missingRequired } from '../fields/defs';
import { CreateButton, RequiredFieldEditors, useRequiredFields } from '../fields/RequiredFields';
import { Avatar } from '../records/Avatar';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';

// The new-company form: a name, maybe a website, and the company fields marked required.

const inputClass = 'h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring';

export function NewCompanyDialog({ open, onOpenChange, onCreated }: { open: boolean; onOpenChange: (o: boolean) => void; onCreated: (c: Company) => void }) {
  const required = useRequiredFields('company');
  const [name, setName] = useState('');
  const [website, setWebsite] = useState('');
  const [custom, setCustom] = useState<Record<string, unknown>>({});
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!open) return;
    setName('');
    setWebsite('');
    setCustom({});
  }, [open]);

  const missing = missingRequired(required, custom);
  const submit = async () => {
    const n = name.trim();
    if (!n || missing.length > 0 || saving) return;
    setSaving(true);
    try {
      const c = await createCompany({ name: n, website: website.trim() || null, custom });
      // A refused create keeps the dialog and what was typed; the toast says why.
      if (c) {
        onOpenChange(false);
        onCreated(c);
      }
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="New company" description="People you add can be linked to it later">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
        className="space-y-3"
        noValidate
      >
        <div className="flex items-center gap-3">
          {name.trim() ? <Avatar name={name} kind="company" size="lg" /> : <span aria-hidden className="h-10 w-10 shrink-0 rounded-[28%] border border-dashed border-border" />}
          <div className="flex-1 space-y-1">
            <label htmlFor="new-company-name" className="text-muted-foreground">
              Name
            </label>
            <input id="new-company-name" autoFocus placeholder="Acme Inc." value={name} onChange={(e) => setName(e.target.value)} className={inputClass} />
          </div>
        </div>
        <div className="space-y-1">
          <label htmlFor="new-company-website" className="text-muted-foreground">
            Website
          </label>
          <input id="new-company-website" placeholder="https://" value={website} onChange={(e) => setWebsite(e.target.value)} className={inputClass} />
        </div>
        <RequiredFieldEditors fields={required} values={custom} onChange={(key, v) => setCustom((c) => ({ ...c, [key]: v }))} />
        <div className="flex justify-end gap-2 pt-1">
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <CreateButton missing={missing} disabled={saving || !name.trim()}>
            Create company
          </CreateButton>
        </div>
      </form>
    </Dialog>
  );
}
