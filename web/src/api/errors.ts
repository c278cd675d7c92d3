import { toast } from 'sonner';
import { notFoundHint } from '../platform';

/** A failed command, as the backend reported it. */
export class ApiError extends Error {
  code: string;
  stageId?: number;
  fields?: string[];
  constructor(code: string, message: string, stageId?: number, fields?: string[]) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    if (stageId !== undefined) this.stageId = stageId;
    if (fields !== undefined) this.fields = fields;
  }
}

export function isApiError(e: unknown): e is ApiError {
  return e instanceof ApiError;
}

/** Any rejection as an ApiError: a backend error record keeps its members, anything else is `internal`. */
export function toApiError(e: unknown): ApiError {
  if (e instanceof ApiError) return e;
  if (e && typeof e === 'object' && 'code' in e && 'message' in e) {
    const r = e as { code: unknown; message: unknown; stageId?: unknown; fields?: unknown };
    return new ApiError(String(r.code), String(r.message), typeof r.stageId === 'number' ? r.stageId : undefined, Array.isArray(r.fields) ? (r.fields as string[]) : undefined);
  }
  return new ApiError('internal', e instanceof Error ? e.message || String(e) : String(e));
}

export interface ErrorText {
  title: string;
  detail?: string;
}

const capitalize = (s: string) => (s ? s.charAt(0).toUpperCase() + s.slice(1) : s);
const stripPrefix = (s: string, prefix: string) => (s.toLowerCase().startsWith(prefix.toLowerCase()) ? s.slice(prefix.length) : s);

/** Title and detail for an error toast. */
export function describeError(error: unknown, fallback = 'Something went wrong'): ErrorText {
  if (!isApiError(error)) return { title: fallback };
  const msg = error.message.trim();
  const code = error.code;
  if (code.startsWith('ai_')) return { title: msg };
  switch (code) {
    case 'not_found': {
      const m = /^(.+) not found$/i.exec(msg);
      return {
        title: m ? `This ${m[1]} no longer exists` : 'That item no longer exists',
        detail: notFoundHint,
      };
    }
    case 'validation':
    case 'conflict':
    case 'required_fields':
    case 'lost_reason_required':
      return { title: capitalize(msg) };
    case 'io':
      return { title: "Couldn't read or write the file", detail: stripPrefix(msg, 'file error: ') };
    case 'csv':
      return { title: "Couldn't read this CSV file", detail: stripPrefix(msg, 'CSV error: ') };
    case 'db':
      return {
        title: "Couldn't save that change",
        detail: 'Nothing was lost. Try again; if it keeps happening, copy the diagnostics in Settings ▸ Help.',
      };
    default:
      return msg ? { title: fallback, detail: msg } : { title: fallback };
  }
}

/** Shows a failure as an error toast. */
export function showError(error: unknown, fallback?: string): void {
  const { title, detail } = describeError(error, fallback);
  toast.error(title, detail ? { description: detail } : undefined);
}
