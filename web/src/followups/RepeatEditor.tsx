import type { Repeat } from '../api/types';
import { applyEndChoice, endChoiceOf, repeatChoiceOf, repeatOptions, ruleForChoice, type EndChoice, type RepeatChoice } from './recurrence';

// The follow-up dialog's repeat editor: how it repeats, then (while it does) how it ends.

const selectClass = 'h-8 min-w-0 rounded-md border border-input bg-background px-1.5 outline-none focus:ring-2 focus:ring-ring';
const numberClass = 'h-8 w-20 rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring';

/** A whole number of at least 1; what cannot be read counts as 1. */
const atLeastOne = (text: string) => {
  const n = Math.floor(Number(text));
  return Number.isFinite(n) && n >= 1 ? Math.min(n, 1000) : 1;
};

export function RepeatEditor({
  reference,
  rule,
  endsText,
  endsInvalid,
  onChange,
}: {
  reference: Date;
  rule: Repeat | null;
  endsText: string;
  endsInvalid: boolean;
  onChange: (rule: Repeat | null, endsText: string) => void;
}) {
  const choice = repeatChoiceOf(rule);
  const end = endChoiceOf(rule, endsText);
  return (
    <div className="space-y-2">
      <div className="flex gap-2">
        <select
          aria-label="Repeat"
          value={choice}
          onChange={(e) => {
            const next = ruleForChoice(e.target.value as RepeatChoice, reference, rule);
            onChange(next, next ? endsText : '');
          }}
          className={`${selectClass} flex-1`}
        >
          {repeatOptions(reference, rule).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        {rule && (
          <select
            aria-label="Ends"
            value={end}
            onChange={(e) => {
              const next = applyEndChoice(e.target.value as EndChoice, rule, endsText);
              onChange(next.rule, next.endsText);
            }}
            className={selectClass}
          >
            <option value="never">Never ends</option>
            <option value="count">Ends after a number of times</option>
            <option value="date">Ends on a date</option>
          </select>
        )}
      </div>
      {rule?.freq === 'after_done' && (
        <div className="flex items-center gap-2 text-muted-foreground">
          <input
            type="number"
            min={1}
            aria-label="Days after done"
            value={rule.interval}
            onChange={(e) => onChange({ ...rule, interval: atLeastOne(e.target.value) }, endsText)}
            className={numberClass}
          />
          days after each one is done
        </div>
      )}
      {rule && rule.count != null && (
        <div className="flex items-center gap-2 text-muted-foreground">
          <input
            type="number"
            min={1}
            aria-label="How many times"
            value={rule.count}
            onChange={(e) => onChange({ ...rule, count: atLeastOne(e.target.value) }, endsText)}
            className={numberClass}
          />
          times in all
        </div>
      )}
      {rule && end === 'date' && (
        <input
          aria-label="Ends on"
          placeholder="e.g. end of year, mar 31"
          value={endsText}
          onChange={(e) => onChange(rule, e.target.value)}
          aria-invalid={endsInvalid || undefined}
          className={`${selectClass} w-full px-2 aria-[invalid=true]:border-destructive`}
        />
      )}
    </div>
  );
}
