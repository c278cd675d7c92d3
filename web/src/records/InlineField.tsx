import { useEffect, useRef, useState } from 'react';
import { cn } from '../ui/cn';

/** A text field that commits its trimmed text on blur or Return; Escape reverts. */
export function InlineField({
  value,
  onCommit,
  placeholder,
  label,
  required,
  fit,
  className,
}: {
  value: string;
  onCommit: (text: string) => void;
  placeholder?: string;
  label: string;
  required?: boolean;
  fit?: boolean;
  className?: string;
}) {
  const [text, setText] = useState(value);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => setText(value), [value]);
  const commit = () => {
    const t = text.trim();
    if (t === value.trim()) return;
    if (required && t === '') {
      setText(value);
      return;
    }
    onCommit(t);
  };
  const field = (
    <input
      ref={input}
      aria-label={label}
      value={text}
      placeholder={placeholder}
      size={fit ? 1 : undefined}
      onChange={(e) => setText(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === 'Enter') {
          e.preventDefault();
          input.current?.blur();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          e.nativeEvent.stopImmediatePropagation();
          setText(value);
          requestAnimationFrame(() => input.current?.blur());
        }
      }}
      className={cn(
        'min-w-0 rounded-md border border-transparent bg-transparent px-1.5 py-0.5 outline-none hover:border-border focus:border-input focus:ring-2 focus:ring-ring',
        fit && 'absolute inset-0 w-full',
        className,
      )}
    />
  );
  if (!fit) return field;
  // An invisible mirror of the text sizes the field.
  return (
    <span className="relative inline-block min-w-8 max-w-full">
      <span aria-hidden data-mirror className={cn('invisible whitespace-pre border border-transparent px-1.5 py-0.5', className)}>
        {text || placeholder || ' '}
      </span>
      {field}
    </span>
  );
}
