import { forwardRef, type InputHTMLAttributes, type LabelHTMLAttributes } from 'react';
import { cx } from './cx';

export const Input = forwardRef<HTMLInputElement, InputHTMLAttributes<HTMLInputElement>>(function Input(
  { className, ...props },
  ref,
) {
  return (
    <input
      ref={ref}
      className={cx(
        'border-input bg-background/60 placeholder:text-muted-foreground h-10 w-full min-w-0 rounded-md border px-3 text-base',
        'focus-visible:border-ring focus-visible:ring-ring/40 outline-none focus-visible:ring-3',
        className,
      )}
      {...props}
    />
  );
});

export function Label({ className, ...props }: LabelHTMLAttributes<HTMLLabelElement>) {
  return <label className={cx('text-sm font-semibold', className)} {...props} />;
}
