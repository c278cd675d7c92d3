// "Connect AI apps": what mcp_info answers, the tools' labels and the stored tool list.

export interface McpTool {
  name: string;
  description: string;
}

export interface McpInfo {
  path: string;
  ready: boolean;
  claudeDesktop: string;
  claudeCode: string;
  tools: McpTool[];
}

const toolLabels: Record<string, string> = {
  search_records: 'Search',
  get_contact: 'Contacts',
  get_company: 'Companies',
  get_deal: 'Deals',
  list_deals: 'Deal lists',
  pipeline_summary: 'Pipeline summary',
  forecast: 'Forecast',
  run_report: 'Reports',
  list_followups: 'Follow-ups',
  get_attachment_text: 'Attached files',
  get_quote: 'Quotes',
  list_products: 'Catalog',
  list_templates: 'Templates',
  list_plans: 'Activity plans',
  find_duplicates: 'Possible duplicates',
  get_business_profile: 'Business profile',
};

/** A tool's label; a name without one shows with its underscores as spaces. */
export function toolLabel(name: string): string {
  return Object.prototype.hasOwnProperty.call(toolLabels, name) ? toolLabels[name] : name.replaceAll('_', ' ');
}

/** The names in the stored list (comma-separated, blanks around names ignored). */
export function enabledTools(setting: string | undefined): Set<string> {
  return new Set(
    (setting ?? '')
      .split(',')
      .map((n) => n.trim())
      .filter(Boolean),
  );
}

/**
 * The list to store after switching one tool: the catalogue's names, in its order, that are in
 * the new set; names the catalogue no longer has drop out.
 */
export function toggledTools(tools: McpTool[], setting: string | undefined, name: string, on: boolean): string {
  const set = enabledTools(setting);
  if (on) set.add(name);
  else set.delete(name);
  return tools
    .filter((t) => set.has(t.name))
    .map((t) => t.name)
    .join(',');
}

/** The answer of mcp_info when it has the shape the section reads, else null. */
export function readMcpInfo(v: unknown): McpInfo | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.claudeDesktop !== 'string' || typeof o.claudeCode !== 'string' || !Array.isArray(o.tools)) return null;
  const tools = o.tools.filter((t): t is McpTool => !!t && typeof (t as McpTool).name === 'string' && typeof (t as McpTool).description === 'string');
  return { path: typeof o.path === 'string' ? o.path : '', ready: o.ready === true, claudeDesktop: o.claudeDesktop, claudeCode: o.claudeCode, tools };
}
