// Check boxes and the switch, over the accessible primitives.
import { Checkbox as BaseCheckbox } from '@base-ui/react/checkbox';
import { Switch as BaseSwitch } from '@base-ui/react/switch';
import { Check } from 'lucide-react';
import type { ReactNode } from 'react';

export function Checkbox({
  checked,
  onChange,
  disabled,
  label,
  hint,
}: {
  checked: boolean;
  onChange?: (checked: boolean) => void;
  disabled?: boolean;
  label: ReactNode;
  hint?: ReactNode;
}) {
  return (
    <label className="flex cursor-pointer items-center gap-2.5 data-[disabled]:cursor-default">
      <BaseCheckbox.Root
        checked={checked}
        disabled={disabled}
        onCheckedChange={(value) => onChange?.(value)}
        className="border-input data-[checked]:bg-primary data-[checked]:border-primary text-primary-foreground focus-visible:ring-ring/50 flex size-5 shrink-0 items-center justify-center rounded-[0.35rem] border outline-none focus-visible:ring-3 data-[disabled]:opacity-60"
      >
        <BaseCheckbox.Indicator>
          <Check className="size-3.5" strokeWidth={3} />
        </BaseCheckbox.Indicator>
      </BaseCheckbox.Root>
      <span>
        <span className="font-semibold">{label}</span>
        {hint && <span className="text-muted-foreground"> {hint}</span>}
      </span>
    </label>
  );
}

export function Switch({
  checked,
  onChange,
  label,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: ReactNode;
}) {
  return (
    <label className="flex cursor-pointer items-center justify-between gap-4">
      <span className="font-semibold">{label}</span>
      <BaseSwitch.Root
        checked={checked}
        onCheckedChange={(value) => onChange(value)}
        className="bg-input data-[checked]:bg-primary focus-visible:ring-ring/50 relative inline-flex h-6 w-11 shrink-0 items-center rounded-full transition-colors outline-none focus-visible:ring-3"
      >
        <BaseSwitch.Thumb className="bg-card block size-5 translate-x-0.5 rounded-full shadow transition-transform data-[checked]:translate-x-[1.375rem]" />
      </BaseSwitch.Root>
    </label>
  );
}
