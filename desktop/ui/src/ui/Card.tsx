import type { ComponentProps, HTMLAttributes, ReactNode } from 'react';
import { cx } from './cx';

export function Card({ className, ...props }: ComponentProps<'section'>) {
  return (
    <section
      className={cx('bg-card text-card-foreground rounded-xl border shadow-sm', className)}
      {...props}
    />
  );
}

/** An icon in a round accent disc. */
export function IconDisc({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <span
      className={cx(
        'bg-accent text-accent-foreground inline-flex size-10 shrink-0 items-center justify-center rounded-full [&_svg]:size-5',
        className,
      )}
      aria-hidden="true"
    >
      {children}
    </span>
  );
}

/**
 * The header row of a card: icon disc, title, description under it, action at the right. Where
 * the title would get less than 12 rem beside the action (a narrow window), the action moves to
 * a line of its own, still at the right.
 */
export function CardHeader({
  icon,
  title,
  description,
  action,
  titleId,
}: {
  icon: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  titleId?: string;
}) {
  return (
    <div className="flex flex-wrap items-start gap-3 p-5 pb-3">
      <IconDisc>{icon}</IconDisc>
      <div className="min-w-0 flex-1 basis-48">
        <h2 id={titleId} className="flex min-h-10 flex-wrap items-center gap-2 text-lg leading-tight font-bold">
          {title}
        </h2>
        {description && <p className="text-muted-foreground -mt-1 text-sm">{description}</p>}
      </div>
      {action && <div className="ml-auto flex shrink-0 items-center gap-1">{action}</div>}
    </div>
  );
}

export function CardBody({ className, ...props }: HTMLAttributes<HTMLDivElement>) {
  return <div className={cx('px-5 pb-5', className)} {...props} />;
}
