import type { ReactNode } from 'react';
import { RadioGroup } from 'radix-ui';
import { Tip } from '../ui/tip';
import { cn } from '../ui/cn';
import { accentOf, type QuoteStyle } from './quoteMath';

// The four printed looks as small drawn pages, for the quote editor and the Business settings.

export const looks: { id: QuoteStyle; name: string; hint: string }[] = [
  { id: 'ledger', name: 'Ledger', hint: 'Warm paper, one ink rule' },
  { id: 'classic', name: 'Classic', hint: 'Centred letterhead, serif, ruled' },
  { id: 'modern', name: 'Modern', hint: 'Colour band, big total' },
  { id: 'minimal', name: 'Minimal', hint: 'Monochrome, lots of air' },
];

export const lookName = (id: QuoteStyle) => looks.find((l) => l.id === id)?.name ?? 'Ledger';

const grey = '#d4d4d8';
const dark = '#3f3f46';

const Bar = ({ x, y, w, h = 2, fill = grey }: { x: number; y: number; w: number; h?: number; fill?: string }) => <rect x={x} y={y} width={w} height={h} rx={0.6} fill={fill} />;

function pairs(y0: number, step: number, x0 = 8, x1 = 44, w0 = 24, w1 = 8): ReactNode {
  return [0, 1, 2, 3].map((i) => (
    <g key={i}>
      <Bar x={x0} y={y0 + i * step} w={w0} />
      <Bar x={x1} y={y0 + i * step} w={w1} />
    </g>
  ));
}

function Ledger({ accent }: { accent: string }) {
  return (
    <>
      <rect width={60} height={76} fill="#fbfaf6" />
      <Bar x={8} y={8} w={22} h={4} fill={dark} />
      <Bar x={40} y={9} w={12} />
      <rect data-accent x={8} y={18} width={44} height={0.8} fill={accent} />
      {pairs(25, 7)}
      <rect x={36} y={55} width={16} height={0.8} fill={accent} />
      <Bar x={36} y={59} w={16} h={3.5} fill={dark} />
    </>
  );
}

function Classic({ accent }: { accent: string }) {
  return (
    <>
      <rect width={60} height={76} fill="#ffffff" />
      <Bar x={20} y={7} w={20} h={3.5} fill={dark} />
      <Bar x={24} y={13} w={12} />
      <rect data-accent x={8} y={19} width={44} height={0.6} fill={accent} />
      <rect x={8} y={20.6} width={44} height={0.6} fill={accent} />
      <rect x={8} y={26} width={44} height={28} fill="none" stroke={grey} strokeWidth={0.6} />
      <line x1={40} y1={26} x2={40} y2={54} stroke={grey} strokeWidth={0.6} />
      {pairs(30, 6, 11, 43, 24, 6)}
      <Bar x={36} y={59} w={16} h={3} fill={dark} />
      <rect x={36} y={63.5} width={16} height={0.6} fill={dark} />
    </>
  );
}

function Modern({ accent }: { accent: string }) {
  return (
    <>
      <rect width={60} height={76} fill="#ffffff" />
      <rect data-accent x={0} y={0} width={60} height={14} fill={accent} />
      <Bar x={6} y={5} w={18} h={3.5} fill="#ffffff" />
      <Bar x={42} y={6} w={12} h={2} fill="#ffffff" />
      {[0, 1, 2].map((i) => (
        <rect key={i} x={6 + i * 16.5} y={18} width={15} height={9} rx={1} fill={i === 2 ? accent : '#f4f4f5'} fillOpacity={i === 2 ? 0.15 : 1} />
      ))}
      <Bar x={40} y={21.5} w={8} fill={accent} />
      <rect x={6} y={31} width={48} height={24} fill="none" stroke={grey} strokeWidth={0.6} />
      <rect x={6} y={31} width={48} height={4} fill="#e4e4e7" />
      {[0, 1, 2].map((i) => (
        <g key={i}>
          <Bar x={9} y={39 + i * 5.5} w={26} />
          <Bar x={44} y={39 + i * 5.5} w={7} />
        </g>
      ))}
      <rect x={32} y={59} width={22} height={10} rx={1} fill={accent} fillOpacity={0.15} />
      <Bar x={36} y={62.5} w={14} h={3} fill={accent} />
    </>
  );
}

function Minimal({ accent }: { accent: string }) {
  return (
    <>
      <rect width={60} height={76} fill="#ffffff" />
      <circle data-accent cx={10} cy={11} r={1.8} fill={accent} />
      <Bar x={14} y={10} w={16} h={2.4} fill={dark} />
      <rect x={8} y={24} width={44} height={0.4} fill={dark} />
      {pairs(29, 7.5, 8, 44, 20, 8)}
      <rect x={8} y={60} width={44} height={0.4} fill={dark} />
      <Bar x={40} y={64} w={12} h={2.4} fill={dark} />
    </>
  );
}

const drawings: Record<QuoteStyle, (p: { accent: string }) => ReactNode> = { ledger: Ledger, classic: Classic, modern: Modern, minimal: Minimal };

export function LookThumb({ style, accent }: { style: QuoteStyle; accent: string }) {
  const Draw = drawings[style];
  return (
    <svg viewBox="0 0 60 76" width={60} height={76} aria-hidden className="rounded-[3px] shadow-[0_0_0_0.5px_rgba(0,0,0,0.2)]">
      <Draw accent={accentOf(accent)} />
    </svg>
  );
}

/** Picks one of the four looks; the accent colour draws into the thumbnails. */
export function LookChooser({ value, onChange, accent, label = 'Quote style' }: { value: QuoteStyle; onChange: (s: QuoteStyle) => void; accent: string; label?: string }) {
  return (
    <RadioGroup.Root aria-label={label} value={value} onValueChange={(v) => onChange(v as QuoteStyle)} orientation="horizontal" className="flex gap-3">
      {looks.map((l) => (
        <Tip key={l.id} text={l.hint}>
          <RadioGroup.Item
            value={l.id}
            aria-label={l.name}
            className={cn(
              'flex flex-col items-center gap-1.5 rounded-lg border p-1.5 outline-none focus-visible:ring-2 focus-visible:ring-ring',
              value === l.id ? 'border-brand ring-2 ring-brand/30' : 'border-border hover:border-muted-foreground/40',
            )}
          >
            <LookThumb style={l.id} accent={accent} />
            <span className={cn('text-xs', value === l.id ? 'font-medium' : 'text-muted-foreground')}>{l.name}</span>
          </RadioGroup.Item>
        </Tip>
      ))}
    </RadioGroup.Root>
  );
}
