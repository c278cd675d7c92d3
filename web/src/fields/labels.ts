// Entity and field-type words shared by the sheets, the settings and the palette.

export type FieldEntity = 'contact' | 'company' | 'deal';

export const entityLabels: Record<FieldEntity, { plural: string; singular: string }> = {
  contact: { plural: 'Contacts', singular: 'contact' },
  company: { plural: 'Companies', singular: 'company' },
  deal: { plural: 'Deals', singular: 'deal' },
};

export const fieldTypeLabels: Record<string, string> = {
  text: 'Text',
  long_text: 'Long text',
  number: 'Number',
  currency: 'Money',
  date: 'Date',
  checkbox: 'Checkbox',
  single_select: 'Choice',
  multi_select: 'Multiple choice',
  url: 'Link',
  email: 'Email',
  phone: 'Phone',
  calculated: 'Formula',
};

export interface BuiltInValue {
  key: string;
  label: string;
  money: boolean;
}

/** The calculated values every record of an entity has, in the order the panel lists them. */
export const builtInValues: Record<FieldEntity, BuiltInValue[]> = {
  contact: [{ key: 'days_since_last_contact', label: 'Days since last contact', money: false }],
  company: [{ key: 'open_deal_value', label: 'Open deal value', money: true }],
  deal: [
    { key: 'age_days', label: 'Age (days)', money: false },
    { key: 'days_in_stage', label: 'Days in stage', money: false },
    { key: 'days_since_activity', label: 'Days since activity', money: false },
  ],
};
