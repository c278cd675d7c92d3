import { describe, expect, it } from 'vitest';
import { autoMapCustom, canImport, duplicateNotice, exportFileName, exportedText, mapCustom, mapDescription, previewName, readMapping, resultLine } from './importExport';

const m = (over: Record<string, unknown> = {}) => readMapping(over);

describe('export', () => {
  it('names the file by kind and UTC date', () => {
    expect(exportFileName('contacts', new Date(Date.UTC(2025, 2, 1, 0, 30)))).toBe('contacts-2025-03-01.csv');
    expect(exportFileName('followups', new Date(Date.UTC(2025, 11, 31, 23, 59)))).toBe('followups-2025-12-31.csv');
  });

  it.each([
    ['contacts', 1500, 'Exported 1,500 contacts'],
    ['deals', 1, 'Exported 1 deal'],
    ['companies', 0, 'Exported 0 companies'],
    ['followups', 1, 'Exported 1 follow-up'],
  ] as const)('%s × %d reads %j', (kind, n, text) => expect(exportedText(kind, n)).toBe(text));
});

describe('import mapping', () => {
  it.each([
    [['Ann Lee', 'Ann', 'Lee', 'ann@x.test'], m({ name: 0, firstName: 1, lastName: 2, email: 3 }), 'Ann Lee'],
    [['', 'Ann', ' ', 'ann@x.test'], m({ name: 0, firstName: 1, lastName: 2, email: 3 }), 'Ann'],
    [['', 'Ann', 'Lee'], m({ firstName: 1, lastName: 2 }), 'Ann Lee'],
    [['info@acme.test'], m({ email: 0 }), 'info'],
    [['555'], m({ phone: 0 }), ''],
  ])('the preview name of %j', (row, mapping, name) => expect(previewName(row, mapping)).toBe(name));

  it('imports only with a name or e-mail column', () => {
    expect(canImport(m({ phone: 0 }))).toBe(false);
    for (const k of ['name', 'firstName', 'lastName', 'email']) expect(canImport(m({ [k]: 0 }))).toBe(true);
  });

  it('maps headers to custom fields by label once, and a column leaves its old field', () => {
    const fields = [
      { key: 'industry', label: 'Industry' },
      { key: 'region', label: ' Region ' },
    ];
    const auto = autoMapCustom(m({ name: 0 }), ['industry', 'INDUSTRY', 'region', 'x'], fields);
    expect(auto.custom).toEqual({ industry: 1, region: 2 });
    expect(autoMapCustom(m({ name: 0, custom: { region: 3 } }), ['industry'], fields).custom).toEqual({ region: 3 });
    expect(mapCustom(auto, 2, 'industry').custom).toEqual({ industry: 2 });
    expect(mapCustom(auto, 1, null).custom).toEqual({ region: 2 });
  });

  it('describes the map step and the result', () => {
    expect(mapDescription(5, null)).toBe('5 rows. Check the columns, then import.');
    expect(mapDescription(1, 'HubSpot')).toBe('1 row · HubSpot format detected, columns pre-mapped. Check the columns, then import.');
    expect(resultLine({ created: 3, updated: 0, skipped: 2, customSkipped: 0 })).toBe('3 created · 0 updated · 2 skipped');
    expect(resultLine({ created: 3, updated: 0, skipped: 2, customSkipped: 1 })).toBe(
      "3 created · 0 updated · 2 skipped · 1 custom values didn't fit their field and were left empty",
    );
  });

  it.each([
    [{ existingEmail: 0, existingPhone: 0, inFile: 0 }, null],
    [
      { existingEmail: 1, existingPhone: 0, inFile: 1 },
      "Possible duplicates before importing: 1 match an existing contact's email · 1 repeats an earlier row in this file. Email matches follow the choice below; review the rest later in Settings ▸ Data cleanup.",
    ],
    [
      { existingEmail: 0, existingPhone: 2, inFile: 3 },
      'Possible duplicates before importing: 2 match an existing phone number · 3 repeat earlier rows in this file. Email matches follow the choice below; review the rest later in Settings ▸ Data cleanup.',
    ],
  ])('the duplicate notice of %j', (r, text) => expect(duplicateNotice(r)).toBe(text));
});
