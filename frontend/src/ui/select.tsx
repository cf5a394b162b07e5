import type { FieldControlProps } from "./field";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  // What the field gives its control.
  control: FieldControlProps;
  value: string;
  options: readonly SelectOption[];
  disabled?: boolean;
  onChange: (value: string) => void;
}

// A choice of one of a few options, inside a field.
export function Select({ control, value, options, disabled, onChange }: SelectProps) {
  return (
    <select
      {...control}
      value={value}
      disabled={disabled}
      onChange={(e) => onChange(e.currentTarget.value)}
      className="h-9 rounded-md border border-input bg-background px-3 text-sm disabled:opacity-50"
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}
