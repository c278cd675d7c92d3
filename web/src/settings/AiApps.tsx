import { useState } from 'react';
import { api } from '../api/client';
import { setSetting } from '../actions/records';
import { aiAppsWords } from '../platform';
import { CopyButton } from '../records/layout';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { Dialog } from '../ui/dialog';
import { Tip } from '../ui/tip';
import { Row, Section, Toggle } from './blocks';
import { enabledTools, readMcpInfo, toggledTools, toolLabel, type McpInfo } from './aiapps';
import { hintText } from './text';
import { useLatest } from '../records/useLatest';

// "Connect AI apps": the switch of the MCP server behind a one-time notice, the tools it may
// serve, and the two clients' ready-made configuration.

const switchLabel = 'Let AI apps read your CRM';

export function AiAppsSection() {
  const [notice, setNotice] = useState(false);
  const enabled = useApp((s) => s.settings.mcpEnabled) === 'true';
  const accepted = useApp((s) => s.settings.mcpNoticeAccepted) === 'true';
  const tools = useApp((s) => s.settings.mcpTools);

  const info = useLatest(() => api.mcpInfo().then(readMcpInfo, (): McpInfo | null => null), []);

  const change = (on: boolean) => {
    if (on && !accepted) {
      setNotice(true);
      return;
    }
    void setSetting('mcpEnabled', on ? 'true' : 'false');
  };
  // One after the other: the server is never on without the notice read (a failed first save
  // has put the old value back and shown its error).
  const turnOn = async () => {
    await setSetting('mcpNoticeAccepted', 'true');
    if (appStore.getState().settings.mcpNoticeAccepted === 'true') await setSetting('mcpEnabled', 'true');
    setNotice(false);
  };

  const on = enabledTools(tools);
  return (
    <Section title="Connect AI apps" anchor="ai-apps" card={false}>
      <p className="mb-3 text-muted-foreground">{aiAppsWords.intro}</p>
      <div className="rounded-lg border border-border bg-card">
        <Row label={switchLabel} hint="Takes effect the next time the AI app starts the server.">
          <Toggle label={switchLabel} checked={enabled} onChange={change} />
        </Row>
      </div>

      {enabled && info && (
        <div className="mt-4 flex flex-col gap-4">
          <div>
            <h4 className="mb-2 font-medium">What AI apps can read</h4>
            <div className="grid grid-cols-2 gap-x-6 gap-y-2 rounded-lg border border-border bg-card px-4 py-3">
              {info.tools.map((t) => (
                <label key={t.name} className="flex items-center justify-between gap-3">
                  <Tip text={t.description}>
                    <span className="truncate">{toolLabel(t.name)}</span>
                  </Tip>
                  <Toggle label={toolLabel(t.name)} checked={on.has(t.name)} onChange={(v) => void setSetting('mcpTools', toggledTools(info.tools, tools, t.name, v))} />
                </label>
              ))}
            </div>
            <p className="mt-2 text-xs text-muted-foreground">Records you mark Never share with AI, and contacts tagged as private, are skipped by every one.</p>
          </div>
          <Snippet
            label="Claude Desktop"
            text={info.claudeDesktop}
            hint="In Claude Desktop, open Settings ▸ Developer ▸ Edit Config, add this to the file (merge it if mcpServers is already there), save, and restart Claude Desktop."
          />
          <Snippet label="Claude Code" text={info.claudeCode} hint="Run this once in Terminal. Claude Code then starts the server whenever it needs it." />
          {!info.ready && <p className="text-xs text-muted-foreground">{aiAppsWords.notReady}</p>}
        </div>
      )}

      <Dialog open={notice} onOpenChange={setNotice} title="Let AI apps read your CRM" description="Read this once before turning it on.">
        <div className="flex flex-col gap-3">
          <p>{aiAppsWords.noticeServer}</p>
          <p>Once it is on, you choose below what it may read. Records marked Never share with AI stay hidden.</p>
          <div className="mt-2 flex justify-end gap-2">
            <Button variant="ghost" onClick={() => setNotice(false)}>
              Cancel
            </Button>
            <Button onClick={() => void turnOn()}>Turn on</Button>
          </div>
        </div>
      </Dialog>
    </Section>
  );
}

function Snippet({ label, text, hint }: { label: string; text: string; hint: string }) {
  return (
    <div>
      <div className="mb-1 flex items-center justify-between">
        <span className="font-medium">{label}</span>
        <CopyButton text={text} label={label} />
      </div>
      <pre aria-label={label} className="select-text overflow-x-auto whitespace-pre rounded-md border border-border bg-muted px-3 py-2 font-mono text-xs">
        {text}
      </pre>
      <p className="mt-1 text-xs text-muted-foreground">{hintText(hint)}</p>
    </div>
  );
}
