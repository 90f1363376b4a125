// A destructive button that asks before it acts.
import { Dialog } from '@base-ui/react/dialog';
import { memo, useCallback, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { useLang } from '../i18n/lang';
import { Button, type ButtonSize } from './Button';

export interface ConfirmButtonProps {
  label: ReactNode;
  title: ReactNode;
  description: ReactNode;
  confirmLabel: ReactNode;
  action: () => Promise<unknown>;
  size?: ButtonSize;
  icon?: ReactNode;
}

/**
 * The button and its dialog. The callers' actions are new functions at every drawing, so the
 * dialog (the costly part) gets a stable one that runs the latest action, and is drawn again
 * only when what it shows changes.
 */
export function ConfirmButton({ action, ...shown }: ConfirmButtonProps) {
  const latest = useRef(action);
  useLayoutEffect(() => {
    latest.current = action;
  });
  const act = useCallback(() => latest.current(), []);
  return <ConfirmDialog {...shown} action={act} />;
}

const ConfirmDialog = memo(function ConfirmDialog({
  label,
  title,
  description,
  confirmLabel,
  action,
  size = 'md',
  icon,
}: ConfirmButtonProps) {
  const { t } = useLang();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const confirm = () => {
    setBusy(true);
    action().finally(() => {
      setBusy(false);
      setOpen(false);
    });
  };
  return (
    <Dialog.Root open={open} onOpenChange={(next) => setOpen(next)}>
      <Dialog.Trigger
        render={
          <Button variant="destructive" size={size}>
            {icon}
            {label}
          </Button>
        }
      />
      <Dialog.Portal>
        <Dialog.Backdrop className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Popup className="bg-popover text-popover-foreground fixed top-1/2 left-1/2 z-50 w-[min(26rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 rounded-xl border p-5 shadow-xl">
          <Dialog.Title className="text-lg font-bold">{title}</Dialog.Title>
          <Dialog.Description className="text-muted-foreground mt-2 text-sm">{description}</Dialog.Description>
          <div className="mt-5 flex justify-end gap-2">
            <Dialog.Close render={<Button variant="outline">{t.cancel}</Button>} />
            <Button variant="destructive" disabled={busy} onClick={confirm}>
              {confirmLabel}
            </Button>
          </div>
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
});
