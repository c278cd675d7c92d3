import { afterAll, beforeAll, describe, expect, it, onTestFinished } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { invoke, launch, pageUrl, pointUntil, sent, type Session } from './browser';

// The sections of a record sheet, in the deal sheet: custom field values, the activity timeline
// with pinned notes, and files.

let s: Session;
const made: number[] = [];
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  // Fields belong to every deal; later files should not meet these.
  for (const id of made) await invoke('field_def_archive', { id });
  await s.close();
});

type Stage = { id: number; pipelineId: number; name: string };
type Deal = { id: number; stageId: number; custom: Record<string, unknown> | null };
type Def = { id: number; key: string; label: string };

let seq = 0;
async function pipeline() {
  const p = (await invoke('pipeline_save', { input: { name: `Sections ${Date.now()} ${++seq}`, template: 'sales', makeDefault: false } })) as { id: number };
  const all = (await invoke('stages_list')) as Stage[];
  return { id: p.id, stages: Object.fromEntries(all.filter((x) => x.pipelineId === p.id).map((x) => [x.name, x])) as Record<string, Stage> };
}
const createDeal = (input: Record<string, unknown>) => invoke('deal_create', { input }) as Promise<Deal>;
const getDeal = (id: number) => invoke('deal_get', { id }) as Promise<Deal>;
async function field(f: Record<string, unknown>): Promise<Def> {
  const d = (await invoke('field_def_save', { field: { entity: 'deal', ...f } })) as Def;
  made.push(d.id);
  return d;
}

async function sheet(pid: number, dealId: number, ctx: BrowserContext = s.context): Promise<Page> {
  const page = await ctx.newPage();
  await page.setViewportSize({ width: 1600, height: 1000 });
  await page.addInitScript((id) => localStorage.setItem('quorvane.boardPipeline', String(id)), pid);
  await page.goto(pageUrl('dist/index.html', `#/pipeline?deal=${dealId}`));
  await dialog(page).waitFor();
  return page;
}
const dialog = (page: Page) => page.getByRole('dialog', { name: 'Deal' });

describe('custom field values', () => {
  let p: Awaited<ReturnType<typeof pipeline>>;
  let defs: Record<string, Def>;
  beforeAll(async () => {
    p = await pipeline();
    const tag = `${Date.now()}`.slice(-6);
    defs = {
      site: await field({ label: `Site ${tag}`, type: 'url' }),
      budget: await field({ label: `Budget ${tag}`, type: 'currency', groupName: 'Money' }),
      tier: await field({ label: `Tier ${tag}`, type: 'single_select', options: ['Gold', 'Silver'], required: true }),
      areas: await field({ label: `Areas ${tag}`, type: 'multi_select', options: ['East', 'West'], groupName: 'Money' }),
      kickoff: await field({ label: `Kickoff ${tag}`, type: 'date' }),
      mail: await field({ label: `Billing mail ${tag}`, type: 'email' }),
    };
    defs.double = await field({ label: `Double ${tag}`, type: 'calculated', expression: `${defs.budget.key} * 2`, groupName: 'Money' });
  });

  it('groups by first appearance, marks required labels and shows calculated values read-only', async () => {
    const d = await createDeal({ title: 'Panel', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const details = dialog(page).getByRole('region', { name: 'Details', exact: true });
    const money = dialog(page).getByRole('region', { name: 'Money', exact: true });
    const names = await dialog(page)
      .locator('section')
      .evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    expect(names.indexOf('Details')).toBeLessThan(names.indexOf('Money'));
    expect(names.indexOf('Money')).toBeLessThan(names.indexOf('Calculated'));
    const tierLabel = details.locator('[data-field-row]', { hasText: defs.tier.label }).locator(':scope > :first-child');
    expect(await tierLabel.textContent()).toBe(`${defs.tier.label} *`);
    expect(await tierLabel.locator('.text-destructive').textContent()).toBe(' *');
    const double = money.getByLabel(defs.double.label);
    await expect.poll(() => double.textContent()).toBe('—');
    await pointUntil(page, double, page.getByRole('tooltip', { name: 'Calculated' }));
    const calc = dialog(page).getByRole('region', { name: 'Calculated', exact: true });
    expect(await calc.locator('[data-field-row] > :first-child').allTextContents()).toEqual(['Age (days)', 'Days in stage', 'Days since activity']);
    await expect.poll(() => calc.getByLabel('Age (days)').textContent()).toBe('0');

    // A save fetches the calculated values again.
    const values = sent(page, 'records_values');
    const budget = money.getByRole('textbox', { name: defs.budget.label });
    await budget.fill('2.5k');
    await budget.press('Enter');
    await expect.poll(async () => (await getDeal(d.id)).custom?.[defs.budget.key]).toBe(250_000);
    await expect.poll(() => budget.inputValue()).toBe('$2,500');
    await expect.poll(() => double.textContent()).toBe('5,000');
    expect(values.length).toBeGreaterThan(0);
    await page.close();
  });

  it('saves by type, sends nothing for the same value and restores a refused one', async () => {
    const d = await createDeal({ title: 'Saving', stageId: p.stages.Lead.id, custom: { [defs.budget.key]: 250_000 } });
    const page = await sheet(p.id, d.id);
    const sets = sent(page, 'custom_set');
    const box = (name: string) => dialog(page).getByRole('textbox', { name, exact: true });
    const commit = async (name: string, text: string) => {
      await box(name).fill(text);
      await box(name).press('Enter');
    };

    await commit(defs.budget.label, '2500');
    await commit(defs.budget.label, '$2,500');
    await page.waitForTimeout(300);
    expect(sets).toEqual([]);

    await commit(defs.budget.label, '-12.50');
    await expect.poll(async () => (await getDeal(d.id)).custom?.[defs.budget.key]).toBe(-1_250);
    await expect.poll(() => box(defs.budget.label).inputValue()).toBe('-$12.50');

    await commit(defs.site.label, 'example.com');
    await expect.poll(() => box(defs.site.label).inputValue()).toBe('https://example.com');

    await dialog(page).getByRole('button', { name: defs.areas.label }).click();
    await page.getByRole('menuitemcheckbox', { name: 'East' }).click();
    await page.getByRole('menuitemcheckbox', { name: 'West' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => sets.filter((a) => a.key === defs.areas.key).map((a) => a.value)).toEqual([['East'], ['East', 'West']]);

    await dialog(page).getByRole('combobox', { name: defs.tier.label }).selectOption('Gold');
    await expect.poll(async () => (await getDeal(d.id)).custom?.[defs.tier.key]).toBe('Gold');

    const before = sets.length;
    await commit(defs.mail.label, 'nope');
    await page.getByText(`${defs.mail.label} needs an email address`).waitFor();
    await expect.poll(() => box(defs.mail.label).inputValue()).toBe('');
    expect(sets.length).toBe(before + 1);

    // A date field is only ever replaced.
    await commit(defs.kickoff.label, '');
    await page.waitForTimeout(200);
    expect(sets.length).toBe(before + 1);
    await page.close();
  });

  it.each(['America/New_York', 'Asia/Tokyo'])('stores "mar 4" as that day’s UTC midnight and reads it back as Mar 4 in %s', async (timezoneId) => {
    const d = await createDeal({ title: `Kickoff ${timezoneId}`, stageId: p.stages.Lead.id });
    const ctx = await s.browser.newContext({ timezoneId });
    const page = await sheet(p.id, d.id, ctx);
    const box = dialog(page).getByRole('textbox', { name: defs.kickoff.label, exact: true });
    await box.fill('mar 4');
    await box.press('Enter');
    await expect.poll(async () => (await getDeal(d.id)).custom?.[defs.kickoff.key] ?? null).not.toBeNull();
    const v = (await getDeal(d.id)).custom![defs.kickoff.key] as number;
    const day = new Date(v * 1000);
    expect([v % 86_400, day.getUTCMonth(), day.getUTCDate()]).toEqual([0, 2, 4]);
    await expect.poll(() => box.getAttribute('placeholder')).toMatch(/^Mar 4\b/);
    await page.reload();
    await dialog(page).waitFor();
    expect(await box.getAttribute('placeholder')).toMatch(/^Mar 4\b/);
    await ctx.close();
  });

  it('the required-fields prompt asks for a value and a choice field, and sends both', async () => {
    const q = await pipeline();
    await invoke('stage_required_set', { stageId: q.stages.Proposal.id, fieldKeys: ['value', `custom:${defs.tier.key}`] });
    const d = await createDeal({ title: 'Needs a tier', stageId: q.stages.Lead.id });
    const page = await sheet(q.id, d.id);
    await dialog(page).getByRole('combobox', { name: 'Stage' }).selectOption({ label: 'Proposal' });
    const prompt = page.getByRole('dialog', { name: 'Proposal needs a few details' });
    await prompt.waitFor();
    expect(await prompt.locator('[data-prompt-field] > :first-child').allTextContents()).toEqual(['Value', `${defs.tier.label} *`]);
    const save = prompt.getByRole('button', { name: 'Save and move' });
    await prompt.getByLabel('Value').fill('0');
    expect(await save.isDisabled()).toBe(true);
    await prompt.getByLabel('Value').fill('300');
    expect(await save.isDisabled()).toBe(true);
    await prompt.getByRole('combobox', { name: defs.tier.label }).selectOption('Silver');
    expect(await save.isDisabled()).toBe(false);
    await save.click();
    await expect.poll(async () => (await getDeal(d.id)).stageId).toBe(q.stages.Proposal.id);
    expect((await getDeal(d.id)).custom?.[defs.tier.key]).toBe('Silver');
    await page.close();
  });
});

describe('the activity timeline and pinned notes', () => {
  it('logs notes and calls: disabled while blank, newest on top, no body for an empty call, direction kept', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Timeline', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const activity = dialog(page).getByRole('region', { name: 'Activity' });
    await activity.getByText('No activity yet').waitFor();
    const text = activity.getByRole('textbox', { name: 'Activity text' });
    const logNote = activity.getByRole('button', { name: 'Log note' });
    expect(await logNote.isDisabled()).toBe(true);
    await text.fill('   ');
    expect(await logNote.isDisabled()).toBe(true);
    await text.fill('First thoughts');
    await logNote.click();
    await activity.locator('li[data-activity]', { hasText: 'First thoughts' }).waitFor();
    await expect.poll(() => text.inputValue()).toBe('');

    await activity.getByRole('tab', { name: 'Call' }).click();
    expect(await text.getAttribute('placeholder')).toBe('What happened on the call? (optional)');
    await activity.getByRole('button', { name: 'Log call' }).click();
    await expect.poll(() => activity.locator('li[data-activity]').count()).toBe(2);
    const theirs = activity.getByRole('radio', { name: 'They reached out' });
    await theirs.click();
    await text.fill('They rang back');
    await text.press('Control+Enter');
    await activity.getByText('They rang back').waitFor();
    expect(await theirs.getAttribute('aria-checked')).toBe('true');
    const heads = await activity.locator('li[data-activity] .font-medium').allTextContents();
    expect(heads).toEqual(['Call · they reached out', 'Call', 'Note']);
    const stored = (await invoke('activities_for', { dealId: d.id })) as { kind: string; body?: string | null; direction: string | null }[];
    expect(stored.map((a) => [a.kind, a.body ?? null, a.direction])).toEqual([
      ['call', 'They rang back', 'in'],
      ['call', null, 'out'],
      ['note', 'First thoughts', null],
    ]);
    await page.close();
  });

  it('an inbound e-mail stops a running plan, and its step leaves Follow-ups', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Planned', stageId: p.stages.Lead.id });
    const plan = (await invoke('plan_save', {
      plan: { name: `Chase ${Date.now()}`, mode: 'fixed', steps: [{ kind: 'email', title: 'Chase them', delayDays: 2, delayFrom: 'start' }] },
    })) as { id: number };
    await invoke('plan_start', { planId: plan.id, dealId: d.id });
    const page = await sheet(p.id, d.id);
    const followups = dialog(page).getByRole('region', { name: 'Follow-ups' });
    await followups.getByText('Chase them').waitFor();
    const activity = dialog(page).getByRole('region', { name: 'Activity' });
    await activity.getByRole('tab', { name: 'Email' }).click();
    await activity.getByRole('radio', { name: 'They reached out' }).click();
    await activity.getByRole('button', { name: 'Log email' }).click();
    await followups.getByText('Chase them').waitFor({ state: 'detached' });
    await followups.getByText('Nothing scheduled').waitFor();
    await page.close();
  });

  it('P pins a focused note into the strip; Unpin there clears both; a fourth pin is refused', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Pins', stageId: p.stages.Lead.id });
    for (const body of ['one', 'two', 'three', 'four']) await invoke('activity_add', { input: { dealId: d.id, kind: 'note', body } });
    const page = await sheet(p.id, d.id);
    const activity = dialog(page).getByRole('region', { name: 'Activity' });
    const strip = dialog(page).getByRole('region', { name: 'Pinned notes' });
    const note = (body: string) => activity.locator('li[data-activity]', { hasText: body });
    await note('one').waitFor();
    expect(await strip.count()).toBe(0);

    await note('one').focus();
    await page.keyboard.press('p');
    await strip.getByText('one').waitFor();
    await expect.poll(() => note('one').getByRole('button', { name: 'Unpin note' }).count()).toBe(1);

    await strip.getByRole('button', { name: 'Unpin' }).click();
    await strip.waitFor({ state: 'detached' });
    await note('one').getByRole('button', { name: 'Pin note (P)' }).waitFor();

    for (const body of ['one', 'two', 'three']) {
      await note(body).focus();
      await page.keyboard.press('p');
      await strip.getByText(body).waitFor();
    }
    await note('four').focus();
    await page.keyboard.press('P');
    await page.getByText('Three notes are already pinned here; unpin one first').waitFor();
    expect(await strip.locator('[data-pinned]').count()).toBe(3);
    await page.close();
  });
});

// Files go in as a drop or a paste of File objects made in the page.
type FileSpec = { name: string; text?: string; size?: number; base64?: string; type?: string };
async function put(page: Page, target: string, files: FileSpec[], how: 'drop' | 'paste') {
  await page.evaluate(
    ([target, files, how]) => {
      const dt = new DataTransfer();
      for (const f of files as FileSpec[]) {
        const body = f.base64 ? Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0)) : f.text !== undefined ? f.text : new Uint8Array(f.size ?? 0);
        dt.items.add(new File([body], f.name, { type: f.type ?? '' }));
      }
      const el = document.getElementById(target as string)!;
      const ev =
        how === 'drop'
          ? new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt })
          : new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: dt });
      el.dispatchEvent(ev);
    },
    [target, files, how] as const,
  );
}

const png1x1 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const pdf = [
  '%PDF-1.4',
  '1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj',
  '2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj',
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj',
  'trailer<</Root 1 0 R>>',
  '%%EOF',
].join('\n');

describe('files', () => {
  it('adds dropped and pasted files, warns on a large one, renames, removes and undoes', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Files', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const target = `files-deal-${d.id}`;
    const files = dialog(page).getByRole('region', { name: 'Files' });
    const rows = files.locator('li[data-attachment]');
    await files.getByText('Drop files here, paste one, or use Add file').waitFor();

    await put(page, target, [{ name: 'notes.txt', text: '0123456789' }], 'drop');
    await rows.first().getByText('10 B · Just now').waitFor();
    await put(page, target, [{ name: '', base64: png1x1, type: 'image/png' }], 'paste');
    await expect.poll(() => rows.first().textContent()).toContain('Pasted file');

    const renames = sent(page, 'attachment_rename');
    const rename = async (from: string, text: string, key: string) => {
      await files.getByRole('button', { name: `Actions for ${from}` }).click();
      await page.getByRole('menuitem', { name: 'Rename' }).click();
      const box = files.getByRole('textbox', { name: 'File name' });
      await box.fill(text);
      await box.press(key);
    };
    await rename('notes.txt', '  memo.txt  ', 'Enter');
    await files.getByRole('button', { name: 'memo.txt', exact: true }).waitFor();
    await rename('memo.txt', 'other.txt', 'Escape');
    await page.waitForTimeout(200);
    expect(renames.map((r) => r.name)).toEqual(['memo.txt']);
    await files.getByRole('button', { name: 'memo.txt', exact: true }).waitFor();

    await files.getByRole('button', { name: 'Actions for memo.txt' }).click();
    await page.getByRole('menuitem', { name: 'Remove' }).click();
    await expect.poll(() => rows.count()).toBe(1);
    const toast = page.locator('[data-sonner-toast]', { hasText: 'Removed memo.txt' });
    await toast.getByRole('button', { name: 'Undo' }).click();
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.first().getByRole('button').first().textContent()).toBe('memo.txt');
    await page.close();
  });

  // The whole file crosses the development server as base64: slow under the sanitizers. In a
  // browser of its own: on the shared one, the other files' pages stopped answering their tests
  // for 30 s and more while this request went out.
  it('warns about a file over 100 MB and adds it all the same', async () => {
    const own = await launch({ own: true });
    // After the failure report (afterEach), which shows its page.
    onTestFinished(() => own.close());
    const p = await pipeline();
    const d = await createDeal({ title: 'Big file', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id, own.context);
    const files = dialog(page).getByRole('region', { name: 'Files' });
    await put(page, `files-deal-${d.id}`, [{ name: 'big.bin', size: 101 * 1024 * 1024 }], 'drop');
    await page.getByText('big.bin is over 100 MB').waitFor();
    await page.getByText('Attached anyway.', { exact: true }).waitFor();
    await files.getByText('Adding big.bin…').waitFor();
    await files.locator('li[data-attachment]').getByText('101 MB · Just now').waitFor({ timeout: 170_000 });
  }, 180_000);

  it('previews an image in an img; a PDF never loads into the page, so HTML named .pdf runs nothing', async () => {
    const p = await pipeline();
    const d = await createDeal({ title: 'Previews', stageId: p.stages.Lead.id });
    const page = await sheet(p.id, d.id);
    const logs: string[] = [];
    page.on('console', (m) => logs.push(m.text()));
    const paths = sent(page, 'attachment_path');
    const target = `files-deal-${d.id}`;
    const files = dialog(page).getByRole('region', { name: 'Files' });
    await put(page, target, [{ name: 'dot.png', base64: png1x1 }], 'drop');
    await put(page, target, [{ name: 'doc.pdf', text: pdf }], 'drop');
    await put(page, target, [{ name: 'x.pdf', text: '<html><body><script>console.log("x-pdf-ran")</script></body></html>' }], 'drop');
    await expect.poll(() => files.locator('li[data-attachment]').count()).toBe(3);

    await files.getByRole('button', { name: 'dot.png', exact: true }).click();
    const preview = page.getByRole('dialog', { name: 'dot.png' });
    const img = preview.locator('img');
    await expect.poll(() => img.evaluate((e: HTMLImageElement) => e.complete && e.naturalWidth)).toBe(1);
    await preview.getByRole('button', { name: 'Close' }).click();
    await preview.waitFor({ state: 'detached' });
    expect(paths).toHaveLength(1);

    // Chromium's viewer refuses sandboxed frames; in a browser a PDF opens nothing at all.
    for (const name of ['doc.pdf', 'x.pdf']) await files.getByRole('button', { name, exact: true }).click();
    await page.waitForTimeout(500);
    expect(await page.locator('iframe').count()).toBe(0);
    expect(paths).toHaveLength(1);
    expect(logs.filter((l) => l.includes('x-pdf-ran'))).toEqual([]);
    await page.close();
  });
});
