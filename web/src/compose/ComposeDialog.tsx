import { useEffect, useRef, useState } from 'react';
import { toast } from 'sonner';
import { AnimatePresence, motion } from 'motion/react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import type { Activity, Id, LooseRecord } from '../api/types';
import { mailtoUrl, openExternal } from '../backend/external';
import { openInMailLabel } from '../platform';
import { Avatar } from '../records/Avatar';
import { appStore, contactById, storeActions, useApp } from '../store/appStore';
import { reloadFollowupsAndPlanRuns } from '../store/reloads';
import { springs } from '../theme/motion';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import { InsertFieldMenu, RenderNotice } from './InsertField';
import { insertAt } from './placeholders';

interface Rendered {
  subject: string | null;
  body: string;
  unknown?: string[] | null;
  empty?: string[] | null;
}

const mailtoLimit = 1800;
const field = 'w-full rounded-md border border-input bg-background px-2 py-1.5 text-sm outline-none focus:ring-2 focus:ring-ring';

/** The whole e-mail as text: the subject line over the message when there is a subject. */
export const emailText = (subject: string, body: string) => (subject ? `Subject: ${subject}\n\n${body}` : body);

/** The e-mail as the timeline keeps it: the subject over the message, without the "Subject:" label. */
export const loggedEmailBody = (subject: string, body: string) => (subject ? `${subject}\n\n${body}` : body);

/** The compose dialog: open while the store's `compose` request is set. */
export function ComposeDialog() {
  const request = useApp((s) => s.compose);
  return request ? <Compose key={`${request.contactId}:${request.dealId}:${request.templateId}`} {...request} /> : null;
}

function Compose({ contactId, dealId, templateId }: { contactId: Id | null; dealId: Id | null; templateId: Id | null }) {
  const templates = useApp((s) => s.templates);
  const mode = useApp((s) => s.settings.composeMode) === 'copy' ? 'copy' : 'mail';
  const deal = useApp((s) => (dealId !== null ? s.deals.get(dealId) : undefined));
  const cid = contactId ?? deal?.contactId ?? null;
  const contact = useApp((s) => (cid !== null ? (s.contactIndex.has(cid) ? contactById(cid) : undefined) : undefined));
  const address = contact?.email?.trim() ?? '';
  const [template, setTemplate] = useState<Id | null>(templateId);
  const [subject, setSubject] = useState('');
  const [body, setBody] = useState('');
  const [rendered, setRendered] = useState<Rendered | null>(null);
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const emailTemplates = (templates as (LooseRecord & { kind?: string; name?: string })[]).filter((t) => t.kind === 'email');

  const close = () => appStore.setState({ compose: null });

  const render = async (id: Id) => {
    try {
      const r = (await api.templateRender(id, cid, dealId)) as Rendered;
      setSubject(r.subject ?? '');
      setBody(r.body);
      setRendered(r);
    } catch (e) {
      showError(e);
    }
  };

  useEffect(() => {
    if (templateId !== null) void render(templateId);
    // Only the request's own template is rendered on opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const insert = async (placeholder: string) => {
    const el = bodyRef.current;
    const from = el ? el.selectionStart : body.length;
    const to = el ? el.selectionEnd : body.length;
    const next = insertAt(body, from, to, placeholder);
    setBody(next.text);
    try {
      const r = (await api.textRender(next.text, null, cid, dealId)) as Rendered;
      setBody(r.body);
      setRendered(r);
      requestAnimationFrame(() => bodyRef.current?.focus());
    } catch (e) {
      showError(e);
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(emailText(subject, body));
      toast.success('Copied. Paste it into your email.');
      setSent(true);
    } catch (e) {
      showError(e);
    }
  };

  const openMail = async () => {
    const full = mailtoUrl(address, subject, body);
    try {
      if (full.length > mailtoLimit) {
        await navigator.clipboard.writeText(body);
        await openExternal(mailtoUrl(address, subject));
        toast("The message is long, so it's on your clipboard", { description: 'Paste it into the draft that just opened.' });
      } else {
        await openExternal(full);
      }
      setSent(true);
    } catch (e) {
      showError(e);
    }
  };

  const log = async () => {
    setBusy(true);
    try {
      const a = (await api.activityAdd({ contactId: cid, dealId, kind: 'email', body: loggedEmailBody(subject, body), direction: 'out' })) as Activity;
      if (cid !== null) storeActions.patchContacts([cid], (c) => ({ ...c, lastContactedAt: a.createdAt }));
      toast.success('Logged the email');
      void reloadFollowupsAndPlanRuns();
      close();
    } catch (e) {
      showError(e);
    } finally {
      setBusy(false);
    }
  };

  const blank = !body.trim();
  const title = `Email ${contact?.name ?? deal?.title ?? ''}`.trim();

  return (
    <Dialog
      open
      onOpenChange={(o) => !o && close()}
      title={title}
      description={address ? 'Opens as a draft in your mail app, or copy the text' : 'This contact has no email address; you can still copy the text'}
      width={560}
    >
      <div className="space-y-3 text-sm">
        <div className="flex items-center gap-2">
          <span className="w-20 text-muted-foreground">To</span>
          {contact && <Avatar name={contact.name} />}
          <span>{contact?.name}</span>
          <span className="text-muted-foreground">{address || 'No email address'}</span>
        </div>
        <div className="flex items-center gap-2">
          <label htmlFor="compose-template" className="w-20 text-muted-foreground">
            Template
          </label>
          <select
            id="compose-template"
            className={`${field} flex-1`}
            value={template === null ? '' : String(template)}
            onChange={(e) => {
              const id = e.target.value === '' ? null : Number(e.target.value);
              setTemplate(id);
              if (id !== null) void render(id);
            }}
          >
            <option value="">No template</option>
            {emailTemplates.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
          <InsertFieldMenu onInsert={(p) => void insert(p)} />
        </div>
        <div className="flex items-center gap-2">
          <label htmlFor="compose-subject" className="w-20 text-muted-foreground">
            Subject
          </label>
          <input id="compose-subject" className={`${field} flex-1`} value={subject} onChange={(e) => setSubject(e.target.value)} />
        </div>
        <textarea
          ref={bodyRef}
          aria-label="Message"
          rows={10}
          className={field}
          placeholder="Write the message, or pick a template"
          value={body}
          onChange={(e) => setBody(e.target.value)}
        />
        {rendered && <RenderNotice unknown={rendered.unknown} empty={rendered.empty} />}
        <AnimatePresence initial={false}>
          {sent && (
            <motion.div
              initial={{ height: 0, opacity: 0 }}
              animate={{ height: 'auto', opacity: 1 }}
              exit={{ height: 0, opacity: 0 }}
              transition={springs.smooth}
              className="overflow-hidden"
            >
              <div className="flex items-center justify-between rounded-md bg-secondary px-3 py-2">
                <span>Sent it? Keep a record on the timeline.</span>
                <Button size="sm" variant="outline" disabled={busy} onClick={() => void log()}>
                  Log this email
                </Button>
              </div>
            </motion.div>
          )}
        </AnimatePresence>
        <div className="flex justify-end gap-2">
          <Button variant="ghost" onClick={close}>
            {sent ? 'Done' : 'Cancel'}
          </Button>
          <Button variant={mode === 'copy' ? 'primary' : 'outline'} disabled={blank} onClick={() => void copy()}>
            Copy
          </Button>
          <Button variant={mode === 'mail' ? 'primary' : 'outline'} disabled={blank || !address} onClick={() => void openMail()}>
            {openInMailLabel}
          </Button>
        </div>
      </div>
    </Dialog>
  );
}
