import type { Id, ProviderStatus, AiStatus, Thread, ThreadRow, ThreadPatch, StoredMsg, TouchedRef, AiAction, ThreadDetail } from '../api/types';
export type { ProviderStatus, AiStatus, Thread, ThreadRow, ThreadPatch, StoredMsg, TouchedRef, AiAction, ThreadDetail };

// The assistant's records as the ai_ commands and events carry them.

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
