import { forwardRef, type ButtonHTMLAttributes } from 'react';
import { cn } from './cn';
import { KeyCap } from './KeyCap';

type Variant = 'default' | 'primary' | 'destructive' | 'ghost' | 'outline';
type Size = 'sm' | 'md' | 'icon';

const variants: Record<Variant, string> = {
  default: 'bg-secondary text-foreground hover:bg-accent',
  primary: 'bg-brand text-brand-foreground hover:opacity-90',
  destructive: 'bg-destructive text-white hover:opacity-90',
  ghost: 'hover:bg-accent',
  outline: 'border border-border bg-background hover:bg-accent',
};
const sizes: Record<Size, string> = { sm: 'h-7 px-2.5 text-xs', md: 'h-8 px-3', icon: 'h-7 w-7 justify-center' };

export interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: Variant;
  size?: Size;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button({ variant = 'default', size = 'md', className, type = 'button', ...rest }, ref) {
  return (
    <button
      ref={ref}
      type={type}
      className={cn(
        'inline-flex items-center gap-1.5 rounded-md font-medium outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50',
        variants[variant],
        sizes[size],
        className,
      )}
      {...rest}
    />
  );
});

/** A dialog's primary submit button, with the Return key shown after its label. */
export function SubmitButton({ children, ...rest }: Omit<ButtonProps, 'type' | 'variant'>) {
  return (
    <Button type="submit" variant="primary" {...rest}>
      {children}
      <span aria-hidden>
        <KeyCap className="border-transparent bg-white/20 text-current">↵</KeyCap>
      </span>
    </Button>
  );
}
