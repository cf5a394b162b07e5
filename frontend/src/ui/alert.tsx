import { useState } from "react";

import { cn } from "../lib/cn";

export interface AlertProps {
  tone: "error" | "success";
  message: string;
  details?: string;
  className?: string;
}

// A message with an error tone (announced as an alert) or a success tone
// (announced as a status), with its details behind a toggle.
export function Alert({ tone, message, details, className }: AlertProps) {
  const [open, setOpen] = useState(false);
  return (
    <div
      role={tone === "error" ? "alert" : "status"}
      className={cn(
        "rounded-md border px-3 py-2 text-sm",
        tone === "error" ? "border-destructive/40 text-destructive" : "border-success/40 text-success",
        className,
      )}
    >
      <p>{message}</p>
      {details ? (
        <>
          <button type="button" className="mt-1 text-xs underline" onClick={() => setOpen((o) => !o)}>
            {open ? "Hide details" : "Details"}
          </button>
          {open ? <pre className="mt-1 whitespace-pre-wrap break-words text-xs select-text">{details}</pre> : null}
        </>
      ) : null}
    </div>
  );
}
