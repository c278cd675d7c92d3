import type { ComponentType } from 'react';
import { settingsWords } from '../platform';
import { AiAppsSection } from './AiApps';
import { AssistantSection } from './Assistant';
import { BusinessSection } from './Business';
import { CatalogSection } from './Catalog';
import { CleanupSection } from './Cleanup';
import { DataSection, HelpSection, UpdatesSection } from './DataSections';
import { FieldsSection } from './Fields';
import { PipelinesSection } from './Pipelines';
import { PlansSettingsSection } from '../plans/PlansList';
import { RulesSection } from '../automation/Rules';
import { SnippetsSection } from '../automation/Snippets';
import { TemplatesSection } from '../automation/Templates';
import { LostReasonsSection, ScoringSection } from './Sales';
import { AppearanceSection, DealsSection, QuickCaptureSection, RemindersSection } from './General';

// The Settings page in order: each entry renders one section; consecutive entries of one group
// share its title. The navigator is read from what renders, so a section added here shows there.

export interface SettingsEntry {
  group: string;
  Section: ComponentType;
}

export const settingsSections: SettingsEntry[] = [
  { group: 'General', Section: AppearanceSection },
  { group: 'General', Section: DealsSection },
  { group: 'General', Section: RemindersSection },
  { group: 'General', Section: QuickCaptureSection },
  { group: 'Assistant and AI apps', Section: AssistantSection },
  { group: 'Assistant and AI apps', Section: AiAppsSection },
  { group: 'Sales', Section: PipelinesSection },
  { group: 'Sales', Section: FieldsSection },
  { group: 'Sales', Section: LostReasonsSection },
  { group: 'Sales', Section: ScoringSection },
  { group: 'Sales', Section: BusinessSection },
  { group: 'Sales', Section: CatalogSection },
  { group: 'Automation', Section: RulesSection },
  { group: 'Automation', Section: PlansSettingsSection },
  { group: 'Automation', Section: TemplatesSection },
  { group: 'Automation', Section: SnippetsSection },
  { group: 'Data', Section: CleanupSection },
  { group: 'Data', Section: DataSection },
  { group: settingsWords.machineGroup, Section: UpdatesSection },
  { group: settingsWords.machineGroup, Section: HelpSection },
];

/** The entries grouped under their titles, in page order. */
export function groupSections(entries: SettingsEntry[]): { group: string; entries: SettingsEntry[] }[] {
  const out: { group: string; entries: SettingsEntry[] }[] = [];
  for (const e of entries) {
    const last = out[out.length - 1];
    if (last && last.group === e.group) last.entries.push(e);
    else out.push({ group: e.group, entries: [e] });
  }
  return out;
}
