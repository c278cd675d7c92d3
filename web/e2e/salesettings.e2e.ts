import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { backendToken, backendUrl, invoke, launch, pageUrl, type Session } from './browser';

// The Sales settings: pipelines and stages, custom fields and the catalog, on data made through
// commands. Other files share the backend, so each test makes its own records and puts back
// what it changed.

let s: Session;
beforeAll(async () => {
  s = await launch();
});
afterAll(async () => {
  await s.close();
});

type Pipeline = { id: number; name: string; isDefault: boolean; archivedAt: number | null; position: number };
type Stage = {
  id: number;
  pipelineId: number;
  name: string;
  kind: string;
  probability: number;
  required: string[] | null;
  position: number;
  healthAmberDays: number;
  healthRedDays: number;
};
type FieldDef = { id: number; entity: string; key: string; label: string; type: string; options: string[] | null; archivedAt: number | null };
type Product = { id: number; name: string; unitPriceCents: number; taxBp: number; currency: string; archivedAt: number | null };

const pipelines = async () => (await invoke('pipeline_list')) as Pipeline[];
const stages = async () => (await invoke('stages_list')) as Stage[];
const fieldDefs = async () => (await invoke('field_def_list')) as FieldDef[];
const products = async () => (await invoke('product_list')) as Product[];
const uniq = () => `${Date.now().toString(36)}${Math.floor(Math.random() * 1e4)}`;

async function open(fragment: string, prepare?: (page: Page) => Promise<unknown>): Promise<Page> {
  const page = await s.newPage();
  await prepare?.(page);
  await page.goto(pageUrl('dist/index.html', `#/settings${fragment}`));
  await page.getByRole('main', { name: 'Settings' }).waitFor();
  return page;
}

const toast = (page: Page, text: string) => page.locator('[data-sonner-toast]').filter({ hasText: text });
/** The native tooltip on the wrapper of a button. */
const hintOf = (page: Page, name: string) => page.getByRole('button', { name, exact: true }).evaluate((b) => b.parentElement!.getAttribute('title'));

describe('pipelines', () => {
  it('keeps the only active pipeline from being archived', async () => {
    const def = (await pipelines()).find((p) => p.isDefault && !p.archivedAt)!;
    // Show the page a store with the default pipeline alone, as a fresh install has.
    const page = await open('#pipelines', (p) =>
      p.route('**/invoke/get_bootstrap_data', async (route) => {
        const res = await route.fetch();
        const env = (await res.json()) as { ok: { pipelines: Pipeline[] } };
        env.ok.pipelines = env.ok.pipelines.filter((x) => x.id === def.id);
        await route.fulfill({ response: res, json: env });
      }),
    );
    try {
      const archive = page.getByRole('button', { name: `Archive ${def.name}` });
      await archive.waitFor();
      expect(await archive.isDisabled()).toBe(true);
      expect(await hintOf(page, `${def.name} is the default`)).toBe('Default pipeline');
    } finally {
      await page.close();
    }
  });

  it('creates from a template, reorders, archives and restores, and moves the default', async () => {
    const before = await pipelines();
    const def = before.find((p) => p.isDefault)!;
    const page = await open('#pipelines');
    const section = page.locator('#pipelines');
    let made: Pipeline | undefined;
    try {
      // An empty name takes the chosen template's label; onboarding is chosen at first.
      expect(await section.getByRole('combobox', { name: 'Pipeline template' }).inputValue()).toBe('onboarding');
      await section.getByRole('button', { name: 'New pipeline' }).click();
      await expect.poll(async () => (await pipelines()).length).toBe(before.length + 1);
      made = (await pipelines()).find((p) => !before.some((b) => b.id === p.id))!;
      expect(made.name).toBe('Client onboarding');
      await section.getByRole('heading', { name: 'Client onboarding stages' }).waitFor();
      await section.getByRole('textbox', { name: 'Kickoff win probability' }).waitFor();
      expect(await section.getByRole('button', { name: 'Stages' }).and(page.locator('[aria-pressed="true"]')).count()).toBe(1);

      // Move up swaps it with the pipeline above it.
      const ids = (await pipelines()).filter((p) => !p.archivedAt).map((p) => p.id);
      const i = ids.indexOf(made.id);
      await section.getByRole('button', { name: 'Move Client onboarding up' }).click();
      const want = ids.slice();
      [want[i - 1], want[i]] = [want[i], want[i - 1]];
      await expect.poll(async () => (await pipelines()).filter((p) => !p.archivedAt).map((p) => p.id)).toEqual(want);

      // Archived, it is listed under "Archived" until restored.
      await section.getByRole('button', { name: 'Archive Client onboarding' }).click();
      const archived = section.getByRole('list', { name: 'Archived pipelines' });
      await archived.getByText('Client onboarding').waitFor();
      expect(
        await section
          .getByRole('list', { name: 'Pipelines', exact: true })
          .getByRole('textbox', { name: 'Pipeline name' })
          .evaluateAll((l) => l.map((x) => (x as HTMLInputElement).value)),
      ).not.toContain('Client onboarding');
      await toast(page, 'Archived Client onboarding').getByRole('button', { name: 'Undo' }).waitFor();
      await archived.getByRole('button', { name: 'Restore Client onboarding' }).click();
      await expect.poll(async () => (await pipelines()).find((p) => p.id === made!.id)?.archivedAt ?? null).toBeNull();
      await section.getByRole('button', { name: 'Archive Client onboarding' }).waitFor();

      // The star makes it the default.
      expect(await hintOf(page, 'Make Client onboarding the default')).toBe('Make default');
      await section.getByRole('button', { name: 'Make Client onboarding the default' }).click();
      await section.getByRole('button', { name: 'Client onboarding is the default' }).waitFor();
      const after = await pipelines();
      expect(after.find((p) => p.id === made!.id)?.isDefault).toBe(true);
      expect(after.find((p) => p.id === def.id)?.isDefault).toBe(false);
    } finally {
      await page.close();
      await invoke('pipeline_save', { input: { id: def.id, name: def.name, makeDefault: true } });
      await invoke('pipeline_reorder', { ids: before.filter((p) => !p.archivedAt).map((p) => p.id) });
      if (made) await invoke('pipeline_archive', { id: made.id });
    }
  });
});

describe('stages', () => {
  let pipeline: Pipeline;
  let deal: { id: number };
  let mine: () => Promise<Stage[]>;
  const stage = async (name: string) => (await mine()).find((x) => x.name === name)!;

  beforeAll(async () => {
    const name = `Stages ${uniq()}`;
    pipeline = (await invoke('pipeline_save', { input: { name, template: 'sales', makeDefault: false } })) as Pipeline;
    mine = async () => (await stages()).filter((x) => x.pipelineId === pipeline.id).sort((a, b) => a.position - b.position);
    const contacted = await stage('Contacted');
    deal = (await invoke('deal_create', { input: { title: `Stage deal ${uniq()}`, stageId: contacted.id } })) as { id: number };
  });
  afterAll(async () => {
    await invoke('deal_delete', { id: deal.id });
    await invoke('pipeline_archive', { id: pipeline.id });
  });

  async function openPipeline(): Promise<Page> {
    const page = await open('#pipelines');
    const row = page
      .getByRole('list', { name: 'Pipelines', exact: true })
      .getByRole('listitem')
      .filter({ has: page.locator(`input[value="${pipeline.name}"]`) });
    await row.getByRole('button', { name: 'Stages', exact: true }).click();
    await page.getByRole('heading', { name: `${pipeline.name} stages` }).waitFor();
    return page;
  }

  it('reads the win probability: a percent sign is dropped, letters send nothing, 140 is kept at 100', async () => {
    const page = await openPipeline();
    const sent: string[] = [];
    page.on('request', (r) => r.url().endsWith('/invoke/stage_update') && sent.push(r.postData() ?? ''));
    try {
      const field = page.getByRole('textbox', { name: 'Lead win probability' });
      await field.fill('55%');
      await field.press('Enter');
      await expect.poll(async () => (await stage('Lead')).probability).toBe(55);
      await field.fill('abc');
      await field.press('Enter');
      expect(await field.inputValue()).toBe('55');
      await field.fill('140');
      await field.press('Enter');
      await expect.poll(async () => (await stage('Lead')).probability).toBe(100);
      expect(sent.map((x) => JSON.parse(x).probability)).toEqual([55, 100]);
      expect(await field.inputValue()).toBe('100');

      // A new name or kind alone leaves the rest as stored.
      const negotiation = await stage('Negotiation');
      await page.getByRole('combobox', { name: 'Negotiation kind' }).selectOption('won');
      await expect.poll(async () => (await mine()).find((x) => x.id === negotiation.id)?.kind).toBe('won');
      await page.getByRole('combobox', { name: 'Negotiation kind' }).selectOption('open');
      const name = page.getByRole('textbox', { name: 'Stage name' }).nth(3);
      await name.fill('Talks');
      await name.press('Enter');
      await expect.poll(async () => (await mine()).find((x) => x.id === negotiation.id)).toMatchObject({ name: 'Talks', kind: 'open', probability: negotiation.probability });
      await name.fill('Negotiation');
      await name.press('Enter');
      await expect.poll(async () => (await mine()).find((x) => x.id === negotiation.id)?.name).toBe('Negotiation');
    } finally {
      await page.close();
    }
  });

  it('refuses health thresholds out of order and stores good ones; closed stages have none', async () => {
    const page = await openPipeline();
    try {
      await page.getByRole('button', { name: 'Health thresholds for Lead' }).click();
      await page.getByText("Cards in Lead show how long they've been there.").waitFor();
      const amber = page.getByRole('spinbutton', { name: 'Amber after' });
      const red = page.getByRole('spinbutton', { name: 'Red after' });
      await amber.fill('5');
      await red.fill('5');
      await red.blur();
      await toast(page, 'Amber needs at least 1 day, and red more days than amber').waitFor();
      // Amber alone was a valid change when it was left; red 5 then is not. The stage is read
      // once amber's save has answered, the fields once the refusal has put red back.
      await expect
        .poll(
          async () => {
            const kept = await stage('Lead');
            return [kept.healthAmberDays, kept.healthRedDays];
          },
          { timeout: 15_000 },
        )
        .toEqual([5, 14]);
      await expect.poll(async () => [await amber.inputValue(), await red.inputValue()], { timeout: 15_000 }).toEqual(['5', '14']);

      await amber.fill('2');
      await red.fill('6');
      await red.blur();
      await expect
        .poll(async () => {
          const l = await stage('Lead');
          return [l.healthAmberDays, l.healthRedDays];
        })
        .toEqual([2, 6]);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Health thresholds for Lead' }).filter({ hasText: '2/6d' }).waitFor();

      for (const closed of ['Won', 'Lost']) {
        expect(await page.getByRole('button', { name: `Health thresholds for ${closed}` }).count()).toBe(0);
        expect(await page.getByRole('button', { name: `Plans that start in ${closed}` }).count()).toBe(0);
      }
    } finally {
      await page.close();
    }
  });

  it('adds a stage before Won, deletes an empty one after asking, and keeps one with deals', async () => {
    const page = await openPipeline();
    try {
      expect(await page.getByRole('button', { name: 'Delete Contacted', exact: true }).isDisabled()).toBe(true);
      expect(await hintOf(page, 'Delete Contacted')).toBe("Move this stage's deals first");
      expect(await page.getByText('1 deal', { exact: true }).count()).toBe(1);

      const add = page.getByRole('button', { name: 'Add stage' });
      expect(await add.isDisabled()).toBe(true);
      await page.getByRole('textbox', { name: 'New stage name' }).fill('  Demo ');
      await add.click();
      await expect
        .poll(async () => (await mine()).map((x) => `${x.name}:${x.kind}`))
        .toEqual(['Lead:open', 'Contacted:open', 'Proposal:open', 'Negotiation:open', 'Demo:open', 'Won:won', 'Lost:lost']);
      expect(await page.getByRole('textbox', { name: 'New stage name' }).inputValue()).toBe('');

      await page.getByRole('button', { name: 'Delete Demo', exact: true }).click();
      const dialog = page.getByRole('alertdialog', { name: 'Delete the Demo stage?' });
      await dialog.getByText("It has no deals. This can't be undone.").waitFor();
      await dialog.getByRole('button', { name: 'Delete' }).click();
      await expect.poll(async () => (await mine()).some((x) => x.name === 'Demo')).toBe(false);
    } finally {
      await page.close();
    }
  });

  it('ticks required fields with the menu open, and plans that start in a stage', async () => {
    const plan = (await invoke('plan_save', {
      plan: { name: `Stage plan ${uniq()}`, mode: 'fixed', steps: [{ kind: 'call', title: 'Call', delayDays: 0, delayFrom: 'start' }] },
    })) as { id: number; name: string };
    const page = await openPipeline();
    try {
      await page.getByRole('button', { name: 'Required fields for Proposal' }).click();
      const menu = page.getByRole('menu');
      await menu.getByText('Required to enter Proposal').waitFor();
      await menu.getByRole('menuitemcheckbox', { name: 'Value' }).click();
      await expect.poll(async () => (await stage('Proposal')).required).toEqual(['value']);
      expect(await menu.getByRole('menuitemcheckbox', { name: 'Value' }).getAttribute('aria-checked')).toBe('true');
      await menu.getByRole('menuitemcheckbox', { name: 'Contact' }).click();
      await expect.poll(async () => (await stage('Proposal')).required?.slice().sort()).toEqual(['contact', 'value']);
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: 'Required fields for Proposal' }).filter({ hasText: '2' }).waitFor();

      const lead = await stage('Lead');
      await page.getByRole('button', { name: 'Plans that start in Lead' }).click();
      await page.getByRole('menu').getByText(`Start these plans when a deal enters Lead`).waitFor();
      await page.getByRole('menuitemcheckbox', { name: plan.name }).click();
      const planNow = async () => ((await invoke('plan_list')) as { id: number; stageIds: number[] }[]).find((p) => p.id === plan.id)!;
      await expect.poll(async () => (await planNow()).stageIds).toEqual([lead.id]);
      await page.getByRole('menuitemcheckbox', { name: plan.name }).click();
      await expect.poll(async () => (await planNow()).stageIds).toEqual([]);
    } finally {
      await page.close();
      await invoke('plan_delete', { id: plan.id });
    }
  });
});

describe('fields', () => {
  const field = async (id: number) => (await fieldDefs()).find((f) => f.id === id)!;
  const editDialog = (page: Page) => page.getByRole('dialog');

  it('checks a formula as it is typed and keeps a stored formula a formula', async () => {
    const label = `Double ${uniq()}`;
    const page = await open('#fields');
    const section = page.locator('#fields');
    try {
      await section.getByRole('tab', { name: 'Deals' }).click();
      await section.getByRole('button', { name: 'Add field' }).click();
      const dialog = editDialog(page);
      await dialog.getByRole('heading', { name: 'New deal field' }).waitFor();
      await dialog.getByRole('textbox', { name: 'Name' }).fill(label);
      await dialog.getByRole('combobox', { name: 'Type' }).selectOption('calculated');
      const formula = dialog.getByRole('textbox', { name: 'Formula' });
      const save = dialog.getByRole('button', { name: 'Save' });
      await formula.fill('nothing_here * 2');
      await dialog.getByRole('alert').filter({ hasText: 'No field called “nothing_here”' }).waitFor();
      expect(await dialog.locator('mark').textContent()).toBe('nothing_here');
      expect(await save.isDisabled()).toBe(true);

      const checks: string[] = [];
      page.on('request', (r) => r.url().endsWith('/invoke/expression_check') && checks.push(JSON.parse(r.postData() ?? '{}').expression));
      await formula.fill('value * 2');
      // The old error goes with the change; the new text is checked once, then Save opens.
      await expect.poll(() => dialog.getByRole('alert').count()).toBe(0);
      await dialog.getByText('Looks good: this formula gives a number.').waitFor();
      expect(checks).toEqual(['value * 2']);
      expect(await save.isDisabled()).toBe(false);
      await save.click();
      await dialog.waitFor({ state: 'detached' });
      const made = (await fieldDefs()).find((f) => f.label === label)!;
      expect(made).toMatchObject({ entity: 'deal', type: 'calculated' });
      await section.getByText(`Formula · value * 2`).waitFor();

      await section.getByRole('button', { name: `Edit ${label}` }).click();
      const options = await editDialog(page)
        .getByRole('combobox', { name: 'Type' })
        .evaluate((s) => [...(s as HTMLSelectElement).options].filter((o) => !o.disabled).map((o) => o.textContent));
      expect(options).toEqual(['Formula']);
      await editDialog(page).getByRole('button', { name: 'Cancel' }).click();
    } finally {
      await page.close();
    }
  });

  it('renames a field under the same key, archives with undo and restores', async () => {
    const label = `Industry ${uniq()}`;
    const f = (await invoke('field_def_save', { field: { entity: 'contact', label, type: 'text' } })) as FieldDef;
    const renamed = `Sector ${uniq()}`;
    const page = await open('#fields');
    const section = page.locator('#fields');
    try {
      await section.getByRole('button', { name: `Edit ${label}` }).click();
      let dialog = editDialog(page);
      await dialog.getByText(`Key: ${f.key} (never changes, used in formulas)`).waitFor();
      // A stored text field cannot become a formula.
      const disabled = await dialog
        .getByRole('combobox', { name: 'Type' })
        .evaluate((s) => [...(s as HTMLSelectElement).options].filter((o) => o.disabled).map((o) => o.textContent));
      expect(disabled).toEqual(['Formula']);
      await dialog.getByRole('textbox', { name: 'Name' }).fill(renamed);
      await dialog.getByRole('textbox', { name: 'Name' }).press('Enter');
      await dialog.waitFor({ state: 'detached' });
      expect(await field(f.id)).toMatchObject({ label: renamed, key: f.key });
      await section.getByRole('button', { name: `Edit ${renamed}` }).click();
      dialog = editDialog(page);
      await dialog.getByRole('heading', { name: `Edit ${renamed}` }).waitFor();
      await dialog.getByText(`Key: ${f.key} (never changes, used in formulas)`).waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();

      await section.getByRole('button', { name: `Archive ${renamed}` }).click();
      await toast(page, `Archived ${renamed}`).getByRole('button', { name: 'Undo' }).click();
      await expect.poll(async () => (await field(f.id)).archivedAt).toBeNull();
      await section.getByRole('button', { name: `Archive ${renamed}` }).click();
      const archived = section.getByRole('list', { name: 'Archived fields' });
      await archived.getByText(`${renamed} · archived`).waitFor();
      await archived.getByRole('button', { name: `Restore ${renamed}` }).click();
      await section.getByRole('button', { name: `Edit ${renamed}` }).waitFor();
      expect((await field(f.id)).archivedAt).toBeNull();
    } finally {
      await page.close();
      await invoke('field_def_archive', { id: f.id });
    }
  });

  it('previews a type change before converting, and a removed choice but not an added one', async () => {
    const t = uniq();
    const size = (await invoke('field_def_save', { field: { entity: 'contact', label: `Size ${t}`, type: 'text' } })) as FieldDef;
    const tier = (await invoke('field_def_save', { field: { entity: 'contact', label: `Tier ${t}`, type: 'single_select', options: ['A', 'B'] } })) as FieldDef;
    const values = ['1', '2', '3', 'abc', '4', '5', 'n/a', '6', '7', '8'];
    const contacts: number[] = [];
    for (const [i, v] of values.entries()) {
      const c = await invoke('contact_create', { input: { name: `Sized ${t} ${i}`, custom: { [size.key]: v, ...(i === 0 ? { [tier.key]: 'A' } : {}) } } });
      contacts.push((c as { id: number }).id);
    }
    const page = await open('#fields');
    const section = page.locator('#fields');
    try {
      await section.getByRole('button', { name: `Edit Size ${t}` }).click();
      let dialog = editDialog(page);
      await dialog.getByRole('combobox', { name: 'Type' }).selectOption('number');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByRole('status').filter({ hasText: "8 of 10 values will convert. 2 can't convert (“abc”, “n/a”). They will be set aside, not deleted." }).waitFor();
      expect((await field(size.id)).type).toBe('text');
      await dialog.getByRole('button', { name: 'Change type' }).click();
      await dialog.waitFor({ state: 'detached' });
      expect((await field(size.id)).type).toBe('number');

      await section.getByRole('button', { name: `Edit Tier ${t}` }).click();
      dialog = editDialog(page);
      const choices = dialog.getByRole('textbox', { name: 'Choices' });
      await choices.fill('a, b');
      await dialog.getByRole('button', { name: 'Remove a', exact: true }).waitFor();
      expect(await choices.inputValue()).toBe('b');
      await choices.fill('');
      await dialog.getByRole('button', { name: 'Remove A', exact: true }).click();
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.getByRole('status').filter({ hasText: '0 of 1 value will convert.' }).waitFor();
      await dialog.getByRole('button', { name: 'Cancel' }).click();
      expect((await field(tier.id)).options).toEqual(['A', 'B']);

      await section.getByRole('button', { name: `Edit Tier ${t}` }).click();
      dialog = editDialog(page);
      await dialog.getByRole('textbox', { name: 'Choices' }).fill('C');
      await dialog.getByRole('textbox', { name: 'Choices' }).press('Enter');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      expect((await field(tier.id)).options).toEqual(['A', 'B', 'C']);
    } finally {
      await page.close();
      await invoke('field_def_archive', { id: size.id });
      await invoke('field_def_archive', { id: tier.id });
      await invoke('contacts_bulk_delete', { ids: contacts });
    }
  });
});

describe('catalog', () => {
  it('adds, edits, archives and restores a product with the readings of the dialog', async () => {
    const settings = (await invoke('settings_get')) as Record<string, string>;
    await invoke('settings_set', { key: 'currency', value: 'EUR' });
    await invoke('settings_set', { key: 'defaultTaxBp', value: '825' });
    const name = `Design hour ${uniq()}`;
    const page = await open('#catalog');
    const section = page.locator('#catalog');
    let made: Product | undefined;
    try {
      await section.getByRole('button', { name: 'Add product or service' }).click();
      let dialog = page.getByRole('dialog', { name: 'New product or service' });
      expect(await dialog.getByRole('textbox', { name: 'Currency' }).inputValue()).toBe('EUR');
      expect(await dialog.getByRole('textbox', { name: 'Tax' }).inputValue()).toBe('8.25');
      const save = dialog.getByRole('button', { name: 'Save' });
      await dialog.getByRole('textbox', { name: 'Name' }).fill(name);
      await dialog.getByRole('textbox', { name: 'Price' }).fill('1.5k');
      await dialog.getByRole('textbox', { name: 'Currency' }).fill('us');
      expect(await save.isDisabled()).toBe(true);
      await dialog.getByRole('textbox', { name: 'Currency' }).fill('usd');
      await dialog.getByRole('textbox', { name: 'Unit' }).fill('hour');
      await dialog.getByRole('combobox', { name: 'Billed' }).selectOption('month');
      await dialog.getByRole('textbox', { name: 'Tax' }).fill('8,25 %');
      await dialog.getByRole('textbox', { name: 'SKU' }).fill('SKU-1');
      await save.click();
      await dialog.waitFor({ state: 'detached' });
      made = (await products()).find((p) => p.name === name)!;
      expect(made).toMatchObject({ unitPriceCents: 150_000, taxBp: 825, currency: 'USD' });
      await section.getByText('$1,500 per hour · every month · tax 8.25% · SKU-1').waitFor();

      await section.getByRole('button', { name: `Edit ${name}` }).click();
      dialog = page.getByRole('dialog', { name: `Edit ${name}` });
      expect(await dialog.getByRole('textbox', { name: 'Price' }).inputValue()).toBe('1500');
      await dialog.getByRole('textbox', { name: 'Price' }).fill('-50');
      await dialog.getByRole('textbox', { name: 'Tax' }).fill('120');
      await dialog.getByRole('button', { name: 'Save' }).click();
      await dialog.waitFor({ state: 'detached' });
      expect((await products()).find((p) => p.id === made!.id)).toMatchObject({ unitPriceCents: -5_000, taxBp: 10_000 });

      await section.getByRole('button', { name: `Archive ${name}` }).click();
      await section
        .getByRole('list', { name: 'Archived products' })
        .getByRole('button', { name: `Restore ${name}` })
        .click();
      await section
        .getByRole('list', { name: 'Products' })
        .getByRole('button', { name: `Archive ${name}` })
        .waitFor();
      expect((await products()).find((p) => p.id === made!.id)?.archivedAt).toBeNull();
    } finally {
      await page.close();
      await invoke('settings_set', { key: 'currency', value: settings.currency ?? 'USD' });
      await invoke('settings_set', { key: 'defaultTaxBp', value: settings.defaultTaxBp ?? '0' });
      if (made) await invoke('product_save', { product: { ...made, archivedAt: Math.floor(Date.now() / 1000) } });
    }
  });
});

describe('lost reasons and scoring', () => {
  type Reason = { id: number; name: string; position: number };
  const reasonsNow = async () => ((await invoke('get_bootstrap_data')) as { lostReasons: Reason[] }).lostReasons;

  it('keeps the only reason and a reason used on a deal', async () => {
    const reasons = await reasonsNow();
    const used = reasons[0];
    // A reason of this test's own, so no deal can name it.
    const spare = `Unused ${uniq()}`;
    const other = ((await invoke('lost_reason_save', { reasons: [...reasons, { name: spare }] })) as Reason[]).find((r) => r.name === spare)!;
    const lost = (await stages()).find((x) => x.kind === 'lost')!;
    const deal = (await invoke('deal_create', { input: { title: `Lost deal ${uniq()}`, stageId: lost.id, lostReasonId: used.id } })) as { id: number };
    let page = await open('#lost-reasons');
    try {
      const list = page.getByRole('list', { name: 'Lost reasons' });
      await list.getByRole('button', { name: `Remove ${used.name}` }).waitFor();
      expect(await list.getByRole('button', { name: `Remove ${used.name}` }).isDisabled()).toBe(true);
      expect(await hintOf(page, `Remove ${used.name}`)).toBe('Used on a deal; rename it instead');
      await list.getByRole('button', { name: `Remove ${other.name}` }).waitFor();
      expect(await list.getByRole('button', { name: `Remove ${other.name}` }).isDisabled()).toBe(false);
      expect(await hintOf(page, `Remove ${other.name}`)).toBe(`Remove ${other.name}`);
      await page.close();

      // With one reason left in the store, it cannot go either.
      const only = reasons[reasons.length - 1];
      page = await open('#lost-reasons', (p) =>
        p.route('**/invoke/get_bootstrap_data', async (route) => {
          const res = await route.fetch();
          const env = (await res.json()) as { ok: { lostReasons: Reason[] } };
          env.ok.lostReasons = env.ok.lostReasons.filter((r) => r.id === only.id);
          await route.fulfill({ response: res, json: env });
        }),
      );
      const alone = page.getByRole('list', { name: 'Lost reasons' }).getByRole('button', { name: `Remove ${only.name}` });
      await alone.waitFor();
      expect(await alone.isDisabled()).toBe(true);
    } finally {
      await page.close();
      await invoke('deal_delete', { id: deal.id });
      // The list as it was: the spare reason, unused, goes.
      await invoke('lost_reason_save', { reasons });
    }
  });

  it("shows a deleted tag's weight as such, removes it, and saving is followed by new scores", async () => {
    const original = (await invoke('score_weights_get')) as { key: string; weight: number }[];
    // Deleting a tag drops its weight; a weight saved afterwards for that id names no tag.
    const tag = (await invoke('tag_create', { name: `Gone ${uniq()}` })) as { id: number };
    await invoke('tag_delete', { id: tag.id });
    await invoke('score_weights_set', { weights: [...original, { key: `tag:${tag.id}`, weight: 20 }] });
    // A contact whose score the saved change moves, so that new scores are announced.
    const contact = (await invoke('contact_create', { input: { name: `Scored ${uniq()}`, email: `scored-${uniq()}@x.test` } })) as { id: number };
    const emailPoints = original.find((w) => w.key === 'has_email')?.weight ?? 0;
    // Listen to the event stream as another client would.
    const stop = new AbortController();
    // The stream's head may wait for its first event, so nothing waits for the answer here.
    const scoresChanged = (async () => {
      const stream = await fetch(`${backendUrl()}/events`, { headers: { 'X-Quorvane-Token': backendToken() }, signal: stop.signal }).catch(() => null);
      if (!stream) return false;
      const reader = stream.body!.getReader();
      const dec = new TextDecoder();
      let text = '';
      for (;;) {
        const { value, done } = await reader.read().catch(() => ({ value: undefined, done: true }));
        if (done) return false;
        text += dec.decode(value, { stream: true });
        if (text.includes('scores:changed')) return true;
      }
    })();
    const page = await open('#scoring');
    const section = page.locator('#scoring');
    try {
      const save = section.getByRole('button', { name: 'Save and update scores' });
      await save.waitFor();
      expect(await save.isDisabled()).toBe(true);
      expect(await section.getByRole('spinbutton', { name: 'deleted tag points' }).inputValue()).toBe('20');
      await section.getByRole('button', { name: 'Remove deleted tag' }).click();
      expect(await section.getByRole('spinbutton', { name: 'deleted tag points' }).count()).toBe(0);
      await section.getByRole('spinbutton', { name: 'Has an email address points' }).fill(String(emailPoints === 100 ? 99 : emailPoints + 1));
      await save.click();
      await toast(page, 'Saved. Scores are updating in the background.').waitFor();
      const stored = (await invoke('score_weights_get')) as { key: string }[];
      expect(stored.some((w) => w.key === `tag:${tag.id}`)).toBe(false);
      const timeout = new Promise<boolean>((ok) => setTimeout(() => ok(false), 10_000));
      expect(await Promise.race([scoresChanged, timeout])).toBe(true);
    } finally {
      stop.abort();
      await page.close();
      await invoke('score_weights_set', { weights: original });
      await invoke('contact_delete', { id: contact.id });
    }
  });
});
