import { Loader2 } from 'lucide-react';
import { openExternal } from '../backend/external';
import { assistantWords } from '../platform';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { Dialog } from '../ui/dialog';
import { fieldClass } from './blocks';
import { minKeyLength } from './assistantsettings';
import { providers, useConnectFlow } from './useAssistantSettings';

// The three steps of connecting a provider: which one, its key, a test that saves it.

export function AssistantConnectDialog({ chosen, onClose }: { chosen: string | null | undefined; onClose: () => void }) {
  const { open, step, setStep, provider, setProvider, key, setKey, result, info, trimmed, test, paste } = useConnectFlow(chosen);

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onClose()} title="Connect the assistant" description={`Step ${step} of 3`}>
      {step === 1 && (
        <div className="flex flex-col gap-3">
          <div role="radiogroup" aria-label="Provider" className="flex gap-4">
            {providers.map((p) => (
              <label key={p.id} className="flex items-center gap-2">
                <input type="radio" name="ai-provider" checked={provider === p.id} onChange={() => setProvider(p.id)} />
                {p.name}
              </label>
            ))}
          </div>
          <p>
            This needs an API account with billing at {info.name}. It is separate from a ChatGPT or Claude chat subscription, and you pay {info.name} for what you use, usually a
            few cents a question.
          </p>
          <div className="flex justify-end">
            <Button onClick={() => setStep(2)}>Continue</Button>
          </div>
        </div>
      )}
      {step === 2 && (
        <div className="flex flex-col gap-3">
          <p>Make a key on {info.name}'s API keys page, copy it, and paste it here.</p>
          <div>
            <Button variant="outline" size="sm" onClick={() => void openExternal(info.keysUrl)}>
              Open {info.name} API keys
            </Button>
          </div>
          <div className="flex flex-col gap-1">
            <label htmlFor="ai-key">Paste your key here</label>
            <div className="flex gap-2">
              <input
                id="ai-key"
                type="password"
                autoComplete="off"
                spellCheck={false}
                placeholder={`${info.keyPrefix}…`}
                value={key}
                onChange={(e) => setKey(e.target.value)}
                className={cn(fieldClass, 'flex-1 font-mono')}
              />
              <Button variant="outline" size="sm" onClick={() => void paste()}>
                Paste
              </Button>
            </div>
          </div>
          <p className="text-xs text-muted-foreground">
            {assistantWords.keyKept(info.name)} Also set a monthly spending limit on {info.name}'s{' '}
            <button type="button" className="underline" onClick={() => void openExternal(info.limitsUrl)}>
              limits page
            </button>
            .
          </p>
          <div className="flex justify-end gap-2">
            {!chosen && (
              <Button variant="ghost" onClick={() => setStep(1)}>
                Back
              </Button>
            )}
            <Button disabled={trimmed.length < minKeyLength} onClick={() => void test()}>
              Test and connect
            </Button>
          </div>
        </div>
      )}
      {step === 3 && (
        <div className="flex flex-col gap-3">
          {result === null && (
            <p className="flex items-center gap-2">
              <Loader2 className="h-4 w-4 animate-spin" aria-hidden />
              Sending a short test to {info.name}…
            </p>
          )}
          {result?.ok && (
            <>
              <p>Connected. {result.model} answered. The assistant is on.</p>
              <div className="flex justify-end">
                <Button onClick={onClose}>Done</Button>
              </div>
            </>
          )}
          {result && !result.ok && (
            <>
              <div role="alert">
                <p className="text-destructive">{result.title}</p>
                {result.detail && <p className="text-muted-foreground">{result.detail}</p>}
              </div>
              <div className="flex justify-end">
                <Button variant="outline" onClick={() => setStep(2)}>
                  Back to the key
                </Button>
              </div>
            </>
          )}
        </div>
      )}
    </Dialog>
  );
}
