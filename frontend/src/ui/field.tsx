import { useId, type ReactNode, type Ref } from "react";

import { cn } from "../lib/cn";
import { HelpTip } from "./help-tip";

// What a field gives its control so that the label, the error and the
// description belong to it.
export interface FieldControlProps {
  id: string;
  "aria-invalid": true | undefined;
  "aria-describedby": string | undefined;
}

export interface FieldProps {
  label: ReactNode;
  // The help tip's content; no tip without it.
  help?: ReactNode;
  // A note at the right of the label, such as "Optional".
  note?: string;
  // Marks the field invalid and shows the text under the control.
  error?: string;
  description?: ReactNode;
  // The field's element: form errors move the focus into it.
  ref?: Ref<HTMLDivElement>;
  className?: string;
  children: (control: FieldControlProps) => ReactNode;
}

// A label with its control, as every form shows its inputs.
export function Field({ label, help, note, error, description, ref, className, children }: FieldProps) {
  const id = useId();
  const errorId = `${id}-error`;
  const descriptionId = `${id}-description`;
  const describedBy = [error ? errorId : null, description ? descriptionId : null].filter(Boolean).join(" ");
  return (
    <div ref={ref} className={cn("flex flex-col gap-1.5", className)} data-invalid={error ? "" : undefined}>
      <div className="flex items-center gap-1.5">
        <label htmlFor={id} className="text-sm font-medium">
          {label}
        </label>
        {help ? <HelpTip label={label}>{help}</HelpTip> : null}
        {note ? <span className="ml-auto text-xs text-muted-foreground">{note}</span> : null}
      </div>
      {children({ id, "aria-invalid": error ? true : undefined, "aria-describedby": describedBy || undefined })}
      {error ? (
        <p id={errorId} className="text-sm text-destructive">
          {error}
        </p>
      ) : null}
      {description ? (
        <p id={descriptionId} className="text-xs text-muted-foreground">
          {description}
        </p>
      ) : null}
    </div>
  );
}
