import type { AiUsage } from '../api/types';
import { formatSpend } from '../assistant/answer';
import { cn } from '../ui/cn';
import { Row, SubTitle, fieldClass } from './blocks';
import { compactCount, spendShare } from './assistantsettings';
import { useCostSettings, usePriceField } from './useAssistantSettings';

// Spending this month against the cap, the cap itself and the price table it is estimated from.

export function CostBlock({ usage }: { usage: AiUsage | null }) {
  const { capText, setCapText, leaveCap, pricesText, table } = useCostSettings();
  const share = usage ? spendShare(usage.monthMicros, usage.capMicros) : 0;
  const warn = usage !== null && share * 100 >= usage.warnPercent;
  return (
    <>
      <SubTitle>Cost</SubTitle>
      <div className="divide-y divide-border rounded-lg border border-border bg-card">
        {usage && (
          <div className="px-4 py-3">
            <div className="flex items-baseline gap-1">
              <span className="font-medium">{formatSpend(usage.monthMicros)}</span>
              <span className="text-muted-foreground">of {formatSpend(usage.capMicros)} this month</span>
              <span className="ml-auto text-muted-foreground">Today {formatSpend(usage.todayMicros)}</span>
            </div>
            <div
              role="progressbar"
              aria-label="Spending this month"
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={Math.round(share * 100)}
              className="mt-2 h-1.5 overflow-hidden rounded-full bg-secondary"
            >
              <div className={cn('h-full', warn ? 'bg-destructive' : 'bg-brand')} style={{ width: `${share * 100}%` }} />
            </div>
            <p className="mt-2 text-xs text-muted-foreground">
              {compactCount(usage.monthInputTokens)} tokens sent and {compactCount(usage.monthOutputTokens)} received this month. Estimated from the price table below; your
              provider's bill is the final word.
            </p>
          </div>
        )}
        <Row label="Monthly cap" hint="New questions pause when spending reaches it. You're warned at 80%.">
          <span>$</span>
          <input
            type="number"
            aria-label="Monthly cap in dollars"
            min={0}
            step={1}
            value={capText}
            onChange={(e) => setCapText(e.target.value)}
            onBlur={leaveCap}
            className={cn(fieldClass, 'w-24')}
          />
        </Row>
      </div>
      <details className="mt-2">
        <summary className="cursor-pointer select-none text-sm">Price table</summary>
        <table className="mt-2 w-full text-sm">
          <thead>
            <tr className="text-left text-muted-foreground">
              <th className="font-normal">Model</th>
              <th className="font-normal">$ per million in</th>
              <th className="font-normal">$ per million out</th>
            </tr>
          </thead>
          <tbody>
            {Object.entries(table).map(([model, pair]) => (
              <tr key={model}>
                <td className="pr-2 font-mono text-xs">{model}</td>
                {([0, 1] as const).map((side) => (
                  <td key={side} className="py-1 pr-2">
                    <PriceField model={model} side={side} cents={pair[side]} pricesText={pricesText} />
                  </td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
        <p className="mt-1 text-xs text-muted-foreground">Check these against your provider's pricing page; they change.</p>
      </details>
    </>
  );
}

function PriceField({ model, side, cents, pricesText }: { model: string; side: 0 | 1; cents: number; pricesText: string | undefined }) {
  const { text, setText, leave } = usePriceField(model, side, cents, pricesText);
  return (
    <input
      type="number"
      aria-label={`${model} price per million ${side === 0 ? 'input' : 'output'} tokens`}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onBlur={leave}
      className={cn(fieldClass, 'w-24')}
    />
  );
}
