import { useEffect, useState } from 'react';
import { Controller, useForm, useWatch } from 'react-hook-form';
import { zodResolver } from '@hookform/resolvers/zod';
import { z } from 'zod';
import { api } from '../api/client';
import type { Contact, Id } from '../api/types';
import { createContact } from '../actions/records';
import { missingRequired } from '../fields/defs';
import { CreateButton, RequiredFieldEditors, useRequiredFields } from '../fields/RequiredFields';
import { CompanyPicker, TagPicker } from '../pickers/Pickers';
import { Avatar } from '../records/Avatar';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import { useLatest } from '../records/useLatest';

// The new-contact form: only the name is needed, plus the contact fields marked required.

export const newContactSchema = z.object({
  name: z.string().trim().min(1, 'Name is required'),
  email: z.union([z.literal(''), z.string().trim().pipe(z.email("That doesn't look like an email address"))]),
  companyId: z.number().nullable(),
  tagIds: z.array(z.number()),
});

type Form = z.input<typeof newContactSchema>;
const empty: Form = { name: '', email: '', companyId: null, tagIds: [] };
const inputClass = 'h-8 w-full rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring';

export function NewContactDialog({ open, onOpenChange, onCreated }: { open: boolean; onOpenChange: (o: boolean) => void; onCreated: (c: Contact) => void }) {
  const required = useRequiredFields('contact');
  const [custom, setCustom] = useState<Record<string, unknown>>({});
  const { register, handleSubmit, control, reset, formState } = useForm<Form>({ resolver: zodResolver(newContactSchema), defaultValues: empty });
  const name = useWatch({ control, name: 'name' });
  const email = useWatch({ control, name: 'email' });

  useEffect(() => {
    if (!open) return;
    reset(empty);
    setCustom({});
  }, [open, reset]);

  // The duplicate hint: 150 ms after the last keystroke, only while the text holds "@".
  const typed = (email ?? '').trim();
  const duplicate =
    useLatest(typed.includes('@') ? () => api.contactFindByEmail(typed).then((found) => found !== null && found !== undefined) : null, [typed], {
      defer: 150,
      reset: true,
      onError: () => {},
    }) ?? false;

  const missing = missingRequired(required, custom);
  const saving = formState.isSubmitting;
  const submit = handleSubmit(async (v) => {
    if (missing.length > 0) return;
    const parsed = newContactSchema.parse(v);
    const c = await createContact({ name: parsed.name, email: parsed.email || null, companyId: parsed.companyId, tagIds: parsed.tagIds, custom });
    if (c) {
      onOpenChange(false);
      onCreated(c);
    }
  });

  return (
    <Dialog open={open} onOpenChange={onOpenChange} title="New contact" description="Only the name is needed; the rest can wait">
      <form onSubmit={(e) => void submit(e)} className="space-y-3" noValidate>
        <div className="flex items-center gap-3">
          {name.trim() ? <Avatar name={name} kind="person" size="lg" /> : <span aria-hidden className="h-10 w-10 shrink-0 rounded-full border border-dashed border-border" />}
          <div className="flex-1 space-y-1">
            <label htmlFor="new-contact-name" className="text-muted-foreground">
              Name
            </label>
            <input id="new-contact-name" autoFocus placeholder="Ada Lovelace" aria-invalid={!!formState.errors.name || undefined} {...register('name')} className={inputClass} />
            {formState.errors.name && <p className="text-xs text-destructive">{formState.errors.name.message}</p>}
          </div>
        </div>
        <div className="space-y-1">
          <label htmlFor="new-contact-email" className="text-muted-foreground">
            Email
          </label>
          <input
            id="new-contact-email"
            type="email"
            placeholder="ada@example.com"
            aria-invalid={!!formState.errors.email || undefined}
            {...register('email')}
            className={inputClass}
          />
          {formState.errors.email && <p className="text-xs text-destructive">{formState.errors.email.message}</p>}
          {duplicate && <p className="text-xs text-warning">A contact with this email already exists</p>}
        </div>
        <div className="space-y-1">
          <div className="text-muted-foreground">Company</div>
          <Controller control={control} name="companyId" render={({ field }) => <CompanyPicker value={field.value} onChange={(id: Id | null) => field.onChange(id)} />} />
        </div>
        <div className="space-y-1">
          <div className="text-muted-foreground">Tags</div>
          <Controller control={control} name="tagIds" render={({ field }) => <TagPicker value={field.value} onChange={(ids) => field.onChange(ids)} />} />
        </div>
        <RequiredFieldEditors fields={required} values={custom} onChange={(key, v) => setCustom((c) => ({ ...c, [key]: v }))} />
        <div className="flex justify-end gap-2 pt-1">
          <Button variant="outline" onClick={() => onOpenChange(false)}>
            Cancel
          </Button>
          <CreateButton missing={missing} disabled={saving}>
            Create contact
          </CreateButton>
        </div>
      </form>
    </Dialog>
  );
}
