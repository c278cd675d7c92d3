import type { Id } from '../api/types';

// The assistant's records as the ai_ commands and events carry them.

export interface ProviderStatus {
  provider: string;
  connected: boolean;
  hint: string | null;
  model: string;
}

export interface AiStatus {
  enabled: boolean;
  defaultProvider: string;
  providers: ProviderStatus[];
  mode: string;
  firstUseAccepted: boolean;
  monthMicros: number;
  capMicros: number;
  warnPercent: number;
  running: Id[];
}

export interface Thread {
  id: Id;
  title: string | null;
  provider: string;
  model: string;
  mode: string;
  contextEntity: string | null;
  contextId: Id | null;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface ThreadRow extends Thread {
  snippet: string | null;
}

export interface ThreadPatch {
  title?: string | null;
  pinned?: boolean | null;
  mode?: string | null;
  provider?: string | null;
  model?: string | null;
}

export interface ToolCallRecord {
  id: string;
  name: string;
  args: unknown;
}

export interface ToolResultRecord {
  call_id: string;
  content: string;
  is_error: boolean;
}

/** One stored message: its own members and the message's members side by side. */
export interface StoredMsg {
  id: Id;
  role: string;
  text?: string;
  calls?: ToolCallRecord[] | null;
  results?: ToolResultRecord[] | null;
  inputTokens?: number | null;
  outputTokens?: number | null;
  costMicros?: number | null;
  createdAt?: number;
}

export interface TouchedRef {
  entity: string;
  id: Id;
}

export interface ActionResult {
  summary?: string;
  preview?: unknown;
  alwaysAsk?: boolean;
  message?: string;
  error?: string;
  undo?: unknown;
  touched?: TouchedRef[] | null;
}

export interface AiAction {
  id: Id;
  threadId: Id;
  threadTitle?: string | null;
  messageId: Id | null;
  tool: string;
  args: unknown;
  status: string;
  result: ActionResult | null;
  createdAt?: number;
  decidedAt?: number | null;
  executedAt?: number | null;
}

export interface ThreadDetail {
  thread: Thread;
  messages: StoredMsg[];
  actions: AiAction[];
}

export interface ToolChipState {
  callId: string | null;
  name: string;
  args: unknown;
  status: string;
  note: string | null;
}

export interface LiveError {
  code: string;
  message: string;
}

/** An answer in progress. */
export interface LiveEntry {
  text: string;
  tools: ToolChipState[];
  error: LiveError | null;
  question: string;
}

export interface RecordContext {
  entity: string;
  id: Id;
  name: string;
}

/** The payload of every ai: event. */
export interface AiEvent {
  type: string;
  threadId: Id;
  text?: string;
  callId?: string | null;
  name?: string;
  args?: unknown;
  status?: string;
  note?: string | null;
  action?: AiAction | null;
  messageId?: Id | null;
  stopped?: boolean;
  error?: { code?: string; message?: string } | null;
}
