import { useState, type KeyboardEvent } from 'react';
import { cn } from './cn';
import { useApp } from '../store/appStore';
import { dayTimeLabel, parseWhen, toSeconds } from '../format/dates';

// A text field that reads dates from plain words, with the reading shown below it.

export interface NaturalDateInputProps {
  onCommit: (seconds: number) => void;
  placeholder?: string;
  autoFocus?: boolean;
  initialText?: string;
  className?: string;
  'aria-label'?: string;
}

export function NaturalDateInput({ onCommit, placeholder = 'tomorrow, +3d, next mon 9am', autoFocus, initialText = '', className, ...rest }: NaturalDateInputProps) {
  const notifyTime = useApp((s) => s.settings.notifyTime ?? '09:00');
  const [text, setText] = useState(initialText);
  const reading = parseWhen(text, new Date(), notifyTime);
  const invalid = text.trim() !== '' && !reading;
  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === 'Enter' && reading) {
      e.preventDefault();
      e.stopPropagation();
      onCommit(toSeconds(reading));
    }
  };
  return (
    <div className={cn('flex flex-col gap-1', className)}>
      <input
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={onKeyDown}
        placeholder={placeholder}
        autoFocus={autoFocus}
        aria-invalid={invalid || undefined}
        aria-label={rest['aria-label'] ?? 'When'}
        className={cn('h-8 rounded-md border border-input bg-background px-2 outline-none focus:ring-2 focus:ring-ring', invalid && 'border-destructive')}
      />
      <div className="min-h-4 text-xs text-muted-foreground" aria-live="polite">
        {text.trim() === '' ? '' : reading ? dayTimeLabel(toSeconds(reading)) : 'Try “tomorrow 3pm” or “+2d”'}
      </div>
    </div>
  );
}
