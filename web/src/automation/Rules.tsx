import { useEffect, useState } from 'react';
import { api } from '../api/client';
import { showError } from '../api/errors';
import { relativeTime } from '../format/dates';
import { appStore, useApp } from '../store/appStore';
import { Button } from '../ui/button';
import { cn } from '../ui/cn';
import { confirmAction } from '../ui/confirm';
import { Dialog } from '../ui/dialog';
import { Section, Toggle } from '../shell/blocks';
import { RuleEditor } from './RuleEditor';
import { capitalised, newRule, ruleSummary, withRule, type Rule, type RuleRun } from './rules';
import { useLatest, useLatestState } from '../records/useLatest';

// The "Rules" section of the Settings page: the automation rules, their switches, editor and run log.

const noRules: Rule[] = [];

export function RulesSection() {
  const stages = useApp((s) => s.stages);
  const { data, set } = useLatestState(async () => ((await api.ruleList()) ?? []) as unknown as Rule[], []);
  const rules = data ?? noRules;
  const loaded = data !== null;
  const setRules = (change: (list: Rule[]) => Rule[]) => set((list) => change(list ?? []));
  const [editing, setEditing] = useState<Rule | null>(null);
  const [log, setLog] = useState<Rule | null>(null);

  // The rest of the window refreshes follow-ups after record changes only while some rule may act.
  // Not before the list arrives: the empty start would read as every rule off.
  useEffect(() => {
    if (loaded) appStore.setState({ rulesEnabled: rules.some((r) => r.enabled) });
  }, [rules, loaded]);

  const toggle = async (old: Rule, enabled: boolean) => {
    setRules((list) => withRule(list, { ...old, enabled }));
    try {
      const answered = (await api.ruleToggle(old.id!, enabled)) as unknown as Rule;
      setRules((list) => withRule(list, answered));
    } catch (e) {
      setRules((list) => withRule(list, old));
      showError(e);
    }
  };

  const remove = async (r: Rule) => {
    const ok = await confirmAction({ title: `Delete the rule “${r.name}”?`, description: "Its run log goes too. This can't be undone.", confirmLabel: 'Delete' });
    if (!ok) return;
    try {
      await api.ruleDelete(r.id!);
      setRules((list) => list.filter((x) => x.id !== r.id));
    } catch (e) {
      showError(e);
    }
  };

  return (
    <Section title="Rules" anchor="rules">
      <p className="px-4 py-3 text-muted-foreground">
        Rules do small jobs for you inside the app: they never send anything. A rule runs at most once per record each time something happens, and you can see every run.
      </p>
      {rules.length > 0 && (
        <ul aria-label="Rules" className="divide-y divide-border">
          {rules.map((r) => (
            <li key={r.id} className="flex items-center gap-2 px-4 py-2">
              <div className="min-w-0 flex-1">
                <div className="truncate">{r.name}</div>
                <div data-rule-summary className="truncate text-xs text-muted-foreground">
                  {ruleSummary(r, stages)}
                </div>
              </div>
              <Toggle label={`${r.enabled ? 'Turn off' : 'Turn on'} ${r.name}`} checked={r.enabled} onChange={(on) => void toggle(r, on)} />
              <Button size="sm" variant="ghost" aria-label={`Run log for ${r.name}`} onClick={() => setLog(r)}>
                Run log
              </Button>
              <Button size="sm" variant="ghost" aria-label={`Edit ${r.name}`} onClick={() => setEditing(r)}>
                Edit
              </Button>
              <Button size="sm" variant="ghost" aria-label={`Delete ${r.name}`} onClick={() => void remove(r)}>
                Delete
              </Button>
            </li>
          ))}
        </ul>
      )}
      <div className="px-4 py-3">
        <Button size="sm" variant="outline" onClick={() => setEditing(newRule())}>
          New rule
        </Button>
      </div>
      {editing && (
        <RuleEditor
          key={editing.id ?? 'new'}
          rule={editing}
          onSaved={(r) => {
            setRules((list) => withRule(list, r));
            setEditing(null);
          }}
          onClose={() => setEditing(null)}
        />
      )}
      {log && <RunLog rule={log} onClose={() => setLog(null)} />}
    </Section>
  );
}

function RunLog({ rule, onClose }: { rule: Rule; onClose: () => void }) {
  const runs = useLatest(async () => ((await api.ruleRuns(rule.id)) ?? []) as RuleRun[], [rule.id], { reset: true });

  return (
    <Dialog open onOpenChange={(o) => !o && onClose()} title={`Run log: ${rule.name}`} description="Every time the rule ran, newest first." width={560}>
      {runs !== null && runs.length === 0 && <p className="text-muted-foreground">It hasn't run yet.</p>}
      {runs !== null && runs.length > 0 && (
        <ul aria-label="Runs" className="flex max-h-[60vh] flex-col divide-y divide-border overflow-y-auto">
          {runs.map((run) => (
            <li key={run.id} className="flex items-start gap-3 py-2">
              <span className={cn('w-16 shrink-0 text-xs', run.status === 'error' ? 'text-destructive' : 'text-muted-foreground')}>{capitalised(run.status)}</span>
              <div className="min-w-0 flex-1">
                <div className="truncate font-semibold">{run.label}</div>
                {run.detail && <div className="truncate text-xs text-muted-foreground">{run.detail}</div>}
              </div>
              <span className="shrink-0 text-xs text-muted-foreground">{relativeTime(run.at)}</span>
            </li>
          ))}
        </ul>
      )}
    </Dialog>
  );
}
