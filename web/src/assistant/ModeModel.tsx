import { api } from '../api/client';
import { Tip } from '../ui/tip';
import { cn } from '../ui/cn';
import { connectedProviders, providerLabel } from './conversation';
import { useAssistant } from './assistantStore';
import type { ModelInfo } from '../api/types';
import { useLatest } from '../records/useLatest';
export type { ModelInfo };

// The pane's header controls: the mode radio group and the model select.

export const modes = [
  { id: 'ask', label: 'Ask', hint: "Read only. The assistant can look things up but can't change anything." },
  { id: 'assist', label: 'Assist', hint: 'Every change shows as a card and waits for your Approve.' },
  { id: 'auto', label: 'Auto', hint: 'Small changes you allowed in Settings run on their own; everything else waits for Approve.' },
] as const;

export function ModeSwitch({ value, onChange, disabled }: { value: string; onChange: (mode: string) => void; disabled?: boolean }) {
  return (
    <div role="radiogroup" aria-label="Mode" className="inline-flex rounded-md border border-border p-0.5">
      {modes.map((m) => (
        <Tip key={m.id} text={m.hint}>
          <button
            type="button"
            role="radio"
            aria-checked={value === m.id}
            disabled={disabled}
            onClick={() => value !== m.id && onChange(m.id)}
            className={cn('rounded px-2 py-0.5 text-xs', value === m.id ? 'bg-accent font-medium' : 'text-muted-foreground hover:text-foreground')}
          >
            {m.label}
          </button>
        </Tip>
      ))}
    </div>
  );
}

// One answer per provider for the page's life; a failure is not kept, so the next render asks again.
const modelCache = new Map<string, Promise<ModelInfo[]>>();

export function modelsOf(provider: string): Promise<ModelInfo[]> {
  let p = modelCache.get(provider);
  if (!p) {
    p = (api.aiModelsList(provider) as Promise<ModelInfo[] | null>).then(
      (list) => list ?? [],
      () => {
        modelCache.delete(provider);
        return [];
      },
    );
    modelCache.set(provider, p);
  }
  return p;
}

/** Forgets the remembered lists (a key was connected or removed). */
export function forgetModels(): void {
  modelCache.clear();
}

const noLists: Record<string, ModelInfo[]> = {};

/** The model lists of the given providers, asked once per provider. */
export function useModelLists(providers: string[]): Record<string, ModelInfo[]> {
  const key = providers.join(',');
  const lists = useLatest(async () => Object.fromEntries(await Promise.all(providers.map(async (p) => [p, await modelsOf(p)] as const))), [key]);
  return lists ?? noLists;
}

export function ModelPicker({ provider, model, onChange, disabled }: { provider: string; model: string; onChange: (provider: string, model: string) => void; disabled?: boolean }) {
  const status = useAssistant((s) => s.status);
  const providers = connectedProviders(status).map((p) => p.provider);
  const lists = useModelLists(providers);
  return (
    <select
      aria-label="Model"
      disabled={disabled}
      value={`${provider}|${model}`}
      onChange={(e) => {
        const v = e.target.value;
        const bar = v.indexOf('|');
        onChange(v.slice(0, bar), v.slice(bar + 1));
      }}
      className="h-7 max-w-52 truncate rounded-md border border-border bg-background px-1.5 text-xs"
    >
      {providers.map((p) => {
        const list = lists[p] ?? [];
        const missing = p === provider && model !== '' && !list.some((m) => m.id === model);
        return (
          <optgroup key={p} label={providerLabel(p)}>
            {missing && <option value={`${p}|${model}`}>{model}</option>}
            {list.map((m) => (
              <option key={m.id} value={`${p}|${m.id}`}>
                {m.badge ? `${m.id} · ${m.badge}` : m.id}
              </option>
            ))}
          </optgroup>
        );
      })}
    </select>
  );
}
