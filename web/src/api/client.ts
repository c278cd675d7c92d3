import { callBackend } from '../backend/transport';
import { toApiError } from './errors';
import type {
  Activity,
  AiAction,
  AiStatus,
  AiUsage,
  Attachment,
  Backup,
  Bootstrap,
  CatalogField,
  Company,
  Contact,
  ContactSearch,
  ContactSummary,
  Dashboard,
  DataPaths,
  Deal,
  DuplicatePair,
  EmailAnswer,
  ExpressionCheck,
  FieldPreview,
  Followup,
  Id,
  ImportDuplicates,
  ImportMapping,
  ImportPreview,
  ImportResult,
  LooseRecord,
  ModelInfo,
  MoveResult,
  Pipeline,
  Plan,
  PlanRun,
  Quote,
  Rendered,
  ReportAnswer,
  Rule,
  RulePreview,
  RuleRun,
  SavedView,
  Seconds,
  Stage,
  Tag,
  Thread,
  ThreadDetail,
  ThreadRow,
  UpdateFound,
} from './types';

type Args = Record<string, unknown>;
type Caller = (command: string, args?: Args) => Promise<unknown>;

/** Calls a command; every rejection becomes an ApiError. */
export async function callCommand<T = unknown>(command: string, args?: Args, call: Caller = callBackend): Promise<T> {
  try {
    return (await call(command, args)) as T;
  } catch (e) {
    throw toApiError(e);
  }
}

type Rec = Record<string, unknown>;

/** The typed wrappers over every command, built on one caller (tests pass their own). */
export function createApi(call: Caller = callBackend) {
  const c =
    <T = unknown>(command: string) =>
    (args?: Args): Promise<T> =>
      callCommand<T>(command, args, call);

  return {
    // Data, import, export and backups
    bootstrap: () => c<Bootstrap>('get_bootstrap_data')(),
    importPreview: (path: string) => c<Omit<ImportPreview, 'mapping'> & { mapping: Partial<ImportMapping> }>('import_csv_preview')({ path }),
    importRun: (path: string, mapping: unknown, policy: string) => c<ImportResult>('import_csv_run')({ path, mapping, policy }),
    importDuplicates: (path: string, mapping: unknown) => c<ImportDuplicates>('import_csv_duplicates')({ path, mapping }),
    exportCsv: (entity: string, path: string, ids?: Id[] | null) => c<number>('export_csv')({ entity, path, ids }),
    backupNow: () => c<void>('backup_now')(),
    backupList: () => c<Backup[] | null>('backup_list')(),
    backupRestore: (name: string) => c<void>('backup_restore')({ name }),
    dataPaths: () => c<DataPaths | null>('data_paths')(),
    perfMark: (name: string) => c<number | null>('perf_mark')({ name }),

    // Contacts
    contactsSearch: (query: ContactSearch) => c<{ ids: Id[]; total: number }>('contacts_search')({ query }),
    contactGet: (id: Id) => c<Contact>('contact_get')({ id }),
    contactFindByEmail: (email: string, except?: Id | null) => c<Id | null>('contact_find_by_email')({ email, except }),
    contactCreate: (input: Rec) => c<Contact>('contact_create')({ input }),
    contactUpdate: (id: Id, patch: Rec) => c<Contact>('contact_update')({ id, patch }),
    contactDelete: (id: Id) => c<void>('contact_delete')({ id }),
    contactRestore: (ids: Id[]) => c<ContactSummary[] | null>('contact_restore')({ ids }),
    contactsBulkTag: (ids: Id[], tagId: Id, add: boolean) => c<void>('contacts_bulk_tag')({ ids, tagId, add }),
    contactsBulkDelete: (ids: Id[]) => c<void>('contacts_bulk_delete')({ ids }),

    // Companies and tags
    companyList: () => c<Company[]>('company_list')(),
    companyGet: (id: Id) => c<{ company: Company; [k: string]: unknown }>('company_get')({ id }),
    companyCreate: (input: Rec) => c<Company>('company_create')({ input }),
    companyUpdate: (id: Id, patch: Rec) => c<Company>('company_update')({ id, patch }),
    companyDelete: (id: Id) => c<void>('company_delete')({ id }),
    companyRestore: (id: Id) => c<Company | null>('company_restore')({ id }),
    companyFindOrCreate: (name: string) => c<Company>('company_find_or_create')({ name }),
    tagList: () => c<Tag[]>('tag_list')(),
    tagCreate: (name: string, color?: string | null) => c<Tag>('tag_create')({ name, color }),

    // Pipelines, stages, deals and follow-ups
    pipelineList: () => c<Pipeline[]>('pipeline_list')(),
    pipelineSave: (input: Rec) => c<Pipeline>('pipeline_save')({ input: { makeDefault: false, ...input } }),
    pipelineReorder: (ids: Id[]) => c<void>('pipeline_reorder')({ ids }),
    pipelineArchive: (id: Id) => c<void>('pipeline_archive')({ id }),
    pipelineRestore: (id: Id) => c<void>('pipeline_restore')({ id }),
    stagesList: () => c<Stage[]>('stages_list')(),
    stageCreate: (pipelineId: Id, name: string, kind: string) => c<Stage>('stage_create')({ pipelineId, name, kind }),
    // An empty name or kind leaves it unchanged, so neither is sent.
    stageUpdate: (id: Id, name: string, kind: string, probability: number) => c<Stage>('stage_update')({ id, name: name || undefined, kind: kind || undefined, probability }),
    stageRequiredSet: (stageId: Id, fieldKeys: string[]) => c<void>('stage_required_set')({ stageId, fieldKeys }),
    stageReorder: (ids: Id[]) => c<void>('stage_reorder')({ ids }),
    stageDelete: (id: Id) => c<void>('stage_delete')({ id }),
    stageHealthSet: (id: Id, amber: number | null, red: number | null) => c<Stage>('stage_health_set')({ id, amber, red }),
    dealGet: (id: Id) => c<Deal>('deal_get')({ id }),
    dealCreate: (input: Rec) => c<Deal>('deal_create')({ input }),
    dealUpdate: (id: Id, patch: Rec) => c<Deal>('deal_update')({ id, patch }),
    dealMove: (id: Id, stageId: Id, beforeId?: Id | null, afterId?: Id | null, patch?: Rec | null) => c<MoveResult>('deal_move')({ id, stageId, beforeId, afterId, patch }),
    dealMovePipeline: (dealId: Id, stageId: Id, patch?: Rec | null) => c<MoveResult>('deal_move_pipeline')({ dealId, stageId, patch }),
    dealDelete: (id: Id) => c<void>('deal_delete')({ id }),
    dealRestore: (id: Id) => c<Deal | null>('deal_restore')({ id }),
    dealsForContact: (contactId: Id) => c<Deal[]>('deals_for_contact')({ contactId }),
    dealsByIds: (ids: Id[]) => c<Deal[]>('deals_by_ids')({ ids }),
    followupsList: (range: string) => c<Followup[]>('followups_list')({ range }),
    followupCreate: (input: Rec) => c<Followup>('followup_create')({ input }),
    followupUpdate: (id: Id, patch: Rec) => c<Followup>('followup_update')({ id, patch }),
    followupComplete: (id: Id, done = true) => c<Followup>('followup_complete')({ id, done }),
    followupSnooze: (id: Id, dueAt: Seconds) => c<Followup>('followup_snooze')({ id, dueAt }),
    followupDelete: (id: Id) => c<void>('followup_delete')({ id }),
    followupRestore: (id: Id) => c<Followup | null>('followup_restore')({ id }),

    // Activities
    activityAdd: (input: Rec) => c<Activity>('activity_add')({ input }),
    activitiesFor: (q: { contactId?: Id | null; dealId?: Id | null; before?: Seconds | null; limit?: number }) => c<Activity[]>('activities_for')(q),
    activityPin: (id: Id, pinned: boolean) => c<Activity>('activity_pin')({ id, pinned }),
    activitiesPinned: (contactId?: Id | null, dealId?: Id | null) => c<Activity[]>('activities_pinned')({ contactId, dealId }),

    // Leads and scores
    leadInboxIds: () => c<Id[]>('lead_inbox_ids')(),
    leadQualify: (contactId: Id, dealTitle?: string | null, patch?: Rec | null) => c<Deal>('lead_qualify')({ contactId, dealTitle, patch }),
    leadArchive: (contactId: Id, reason?: string | null) => c<void>('lead_archive')({ contactId, reason }),
    scoreExplain: (contactId: Id) => c<{ score: number; parts: { label: string; points: number }[] }>('score_explain')({ contactId }),
    scoreWeightsGet: () => c<{ key: string; weight: number }[]>('score_weights_get')(),
    scoreWeightsSet: (weights: { key: string; weight: number }[]) => c<void>('score_weights_set')({ weights }),

    // Duplicates
    duplicatesCounts: () => c<{ contacts: number; companies: number }>('duplicates_counts')(),
    duplicatesScan: (entity: string) => c<DuplicatePair[] | null>('duplicates_scan')({ entity }),
    duplicatesMerge: (entity: string, survivorId: Id, loserId: Id, fieldChoices?: Record<string, string> | null) =>
      c<Id>('duplicates_merge')({ entity, survivorId, loserId, fieldChoices }),
    duplicatesUnmerge: (mergeId: Id) => c<void>('duplicates_unmerge')({ mergeId }),
    duplicatesDismiss: (entity: string, aId: Id, bId: Id) => c<void>('duplicates_dismiss')({ entity, aId, bId }),

    // Fields, records and views
    fieldDefList: () => c<LooseRecord[] | null>('field_def_list')(),
    fieldDefSave: (field: Rec) => c<LooseRecord>('field_def_save')({ field }),
    fieldDefPreview: (id: Id | null, field: Rec) => c<FieldPreview>('field_def_preview')({ id, field }),
    fieldDefArchive: (id: Id) => c<void>('field_def_archive')({ id }),
    fieldDefRestore: (id: Id) => c<void>('field_def_restore')({ id }),
    fieldDefReorder: (ids: Id[]) => c<void>('field_def_reorder')({ ids }),
    expressionCheck: (entity: string, expression: string, key?: string | null) => c<ExpressionCheck>('expression_check')({ entity, expression, key }),
    fieldCatalog: (entity: string) => c<CatalogField[] | null>('field_catalog')({ entity }),
    // The stored value: a custom field's value of any of its kinds.
    customSet: (entity: string, id: Id, key: string, value: unknown) => c<unknown>('custom_set')({ entity, id, key, value }),
    recordsQuery: (entity: string, spec: unknown, limit?: number, offset?: number) =>
      c<{ ids: Id[] | null; total: number } | null>('records_query')({ entity, spec, limit, offset }),
    recordsValues: (entity: string, ids: Id[], keys: string[]) => c<Record<string, Record<string, unknown>> | null>('records_values')({ entity, ids, keys }),
    viewSave: (view: Rec) => c<SavedView>('view_save')({ view }),
    viewDelete: (id: Id) => c<void>('view_delete')({ id }),
    viewReorder: (ids: Id[]) => c<void>('view_reorder')({ ids }),
    viewCounts: () => c<[Id, number][] | null>('view_counts')(),

    // Plans, templates and snippets
    planSave: (plan: Rec) => c<Plan>('plan_save')({ plan }),
    planDelete: (id: Id) => c<void>('plan_delete')({ id }),
    planStart: (planId: Id, contactId?: Id | null, dealId?: Id | null) => c<PlanRun | null>('plan_start')({ planId, contactId, dealId }),
    planStop: (runId: Id, reason?: string | null) => c<void>('plan_stop')({ runId, reason }),
    planRuns: () => c<Rec[] | null>('plan_runs')(),
    templateSave: (template: Rec) => c<LooseRecord>('template_save')({ template }),
    templateDelete: (id: Id) => c<void>('template_delete')({ id }),
    templateRender: (templateId: Id, contactId?: Id | null, dealId?: Id | null) => c<Rendered>('template_render')({ templateId, contactId, dealId }),
    textRender: (body: string, subject?: string | null, contactId?: Id | null, dealId?: Id | null) => c<Rendered>('text_render')({ body, subject, contactId, dealId }),
    snippetSave: (snippet: Rec) => c<LooseRecord>('snippet_save')({ snippet }),
    snippetDelete: (id: Id) => c<void>('snippet_delete')({ id }),

    // Products, quotes and logo
    productSave: (product: Rec) => c<LooseRecord>('product_save')({ product }),
    quotesForDeal: (dealId: Id) => c<Quote[] | null>('quotes_for_deal')({ dealId }),
    quoteCreate: (dealId: Id) => c<Quote>('quote_create')({ dealId }),
    quoteUpdate: (id: Id, input: Rec) => c<Quote>('quote_update')({ id, input }),
    quoteSetStatus: (id: Id, status: string) => c<{ quote: Quote; suggest: string | null }>('quote_set_status')({ id, status }),
    quoteDuplicate: (id: Id) => c<Quote>('quote_duplicate')({ id }),
    quoteHtml: (id: Id, letter: boolean, style?: string) => c<string>('quote_html')({ id, letter, style }),
    quoteRenderPdf: (id: Id, path: string, letter: boolean) => c<{ path: string }>('quote_render_pdf')({ id, path, letter }),
    quoteEmail: (id: Id, letter: boolean) => c<EmailAnswer>('quote_email')({ id, letter }),
    businessLogoSet: (path: string | null) => c<string>('business_logo_set')({ path }),
    businessLogo: () => c<string>('business_logo')(),

    // Reports, dashboards and lost reasons
    reportRun: (report: string, config: unknown) => c<ReportAnswer>('report_run')({ report, config }),
    reportExportCsv: (report: string, config: unknown, path: string) => c<number>('report_export_csv')({ report, config, path }),
    reportSavePng: (path: string, pngBase64: string) => c<void>('report_save_png')({ path, pngBase64 }),
    retainers: () => c<{ contactIds: Id[] | null; companyIds: Id[] | null; [k: string]: unknown }>('retainers')(),
    dashboardList: () => c<Dashboard[] | null>('dashboard_list')(),
    dashboardSave: (dashboard: Rec) => c<Dashboard>('dashboard_save')({ dashboard }),
    dashboardDelete: (id: Id) => c<void>('dashboard_delete')({ id }),
    lostReasonSave: (reasons: Rec[]) => c<LooseRecord[] | null>('lost_reason_save')({ reasons }),

    // Rules
    ruleList: () => c<{ id: Id; enabled: boolean; [k: string]: unknown }[] | null>('rule_list')(),
    ruleSave: (rule: Rec) => c<Rule>('rule_save')({ rule }),
    ruleToggle: (id: Id, enabled: boolean) => c<Rule>('rule_toggle')({ id, enabled }),
    ruleDelete: (id: Id) => c<void>('rule_delete')({ id }),
    rulePreview: (rule: Rec) => c<RulePreview>('rule_preview')({ rule }),
    ruleRuns: (ruleId?: Id | null) => c<RuleRun[] | null>('rule_runs')({ ruleId }),

    // Attachments
    attachmentList: (entity: string, recordId: Id) => c<Attachment[] | null>('attachment_list')({ entity, recordId }),
    attachmentAddFiles: (entity: string, recordId: Id, paths: string[]) =>
      c<{ added: Attachment[] | null; large: string[] | null }>('attachment_add_files')({ entity, recordId, paths }),
    attachmentAddBytes: (entity: string, recordId: Id, name: string, base64: string) => c<Attachment>('attachment_add_bytes')({ entity, recordId, name, base64 }),
    attachmentDelete: (id: Id) => c<void>('attachment_delete')({ id }),
    attachmentRestore: (id: Id) => c<Attachment>('attachment_restore')({ id }),
    attachmentRename: (id: Id, name: string) => c<Attachment>('attachment_rename')({ id, name }),
    attachmentPath: (id: Id, named = false) => c<string>('attachment_path')({ id, named }),

    // Settings, support and updates
    settingsGet: () => c<Record<string, string>>('settings_get')(),
    settingsSet: (key: string, value: string) => c<void>('settings_set')({ key, value }),
    applyPrefs: () => c<void>('apply_prefs')(),
    setCaptureShortcut: (accelerator: string) => c<void>('set_capture_shortcut')({ accelerator }),
    captureHide: () => c<void>('capture_hide')(),
    diagnostics: () => c<string>('diagnostics')(),
    sampleDataAdd: () => c<void>('sample_data_add')(),
    sampleDataRemove: () => c<void>('sample_data_remove')(),
    updateCheck: () => c<UpdateFound | null>('update_check')(),
    updateInstall: () => c<void>('update_install')(),
    appRelaunch: () => c<void>('app_relaunch')(),
    // Read through the section's own checking reader (settings/aiapps.ts, readMcpInfo).
    mcpInfo: () => c<unknown>('mcp_info')(),

    // Assistant
    aiStatus: () => c<AiStatus>('ai_status')(),
    aiProviderTest: (provider: string, key: string, model?: string | null) => c<{ model: string }>('ai_provider_test')({ provider, key, model }),
    aiProviderSave: (provider: string, key: string, model?: string | null) => c<void>('ai_provider_save')({ provider, key, model }),
    aiProviderRemove: (provider: string) => c<void>('ai_provider_remove')({ provider }),
    aiModelsList: (provider: string) => c<ModelInfo[] | null>('ai_models_list')({ provider }),
    aiChatSend: (q: {
      threadId: Id | null;
      text: string;
      context: { entity: string; id: Id } | null;
      newThread: { provider?: string | null; model?: string | null; mode?: string | null } | null;
    }) => c<Thread>('ai_chat_send')(q),
    aiChatStop: (threadId: Id) => c<void>('ai_chat_stop')({ threadId }),
    aiActionDecide: (actionId: Id, decision: string, edits?: unknown) => c<AiAction>('ai_action_decide')({ actionId, decision, edits }),
    aiActionUndo: (actionId: Id) => c<AiAction>('ai_action_undo')({ actionId }),
    aiThreadList: (query?: string | null) => c<ThreadRow[] | null>('ai_thread_list')({ query }),
    aiThreadGet: (id: Id) => c<ThreadDetail>('ai_thread_get')({ id }),
    aiThreadFor: (entity: string, id: Id) => c<Id | null>('ai_thread_for')({ entity, id }),
    aiThreadUpdate: (id: Id, patch: Rec) => c<Thread>('ai_thread_update')({ id, patch }),
    aiThreadDelete: (id: Id) => c<void>('ai_thread_delete')({ id }),
    aiUsageGet: () => c<AiUsage>('ai_usage_get')(),
    aiActionsLog: () => c<AiAction[] | null>('ai_actions_log')(),
    aiExcludeSet: (entity: string, id: Id, excluded: boolean) => c<void>('ai_exclude_set')({ entity, id, excluded }),
    aiExcludeGet: (entity: string, id: Id) => c<boolean>('ai_exclude_get')({ entity, id }),
    aiBriefingRun: () => c<{ id: Id }>('ai_briefing_run')(),
  };
}

export type Api = ReturnType<typeof createApi>;

/** The interface's one gateway to the commands. */
export const api: Api = createApi();
