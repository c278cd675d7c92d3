import { DropdownMenu } from 'radix-ui';
import { Check, ChevronDown } from 'lucide-react';
import { useNavigate } from 'react-router';
import type { Pipeline } from '../api/types';
import { setBoardPipeline } from '../store/appStore';
import { KeyCap } from '../ui/KeyCap';

const item = 'flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-accent';

/** The board's title: the pipeline's name, opening the list of active pipelines. */
export function PipelineMenu({ current, pipelines }: { current: Pipeline; pipelines: Pipeline[] }) {
  const navigate = useNavigate();
  return (
    <DropdownMenu.Root>
      <DropdownMenu.Trigger
        aria-label={`Pipeline: ${current.name}`}
        className="no-drag -ml-1.5 inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring"
      >
        {current.name}
        <ChevronDown size={14} className="text-muted-foreground" />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={6} className="z-50 min-w-56 rounded-lg border border-border bg-popover p-1 text-foreground shadow-lg">
          {pipelines.map((p) => (
            <DropdownMenu.Item key={p.id} className={item} onSelect={() => setBoardPipeline(p.id)}>
              <span className="w-4">{p.id === current.id && <Check size={14} aria-label="Current" />}</span>
              {p.name}
            </DropdownMenu.Item>
          ))}
          <DropdownMenu.Separator className="my-1 h-px bg-border" />
          <DropdownMenu.Item className={item} onSelect={() => navigate('/settings#pipelines')}>
            <span className="w-4" />
            Manage pipelines
          </DropdownMenu.Item>
          {pipelines.length >= 2 && (
            <div data-switch-hint className="flex items-center gap-1 px-2 py-1.5 text-xs text-muted-foreground">
              <KeyCap>[</KeyCap>
              <KeyCap>]</KeyCap>
              <span className="ml-1">Switch pipelines</span>
            </div>
          )}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
