import { Collapsible } from "@base-ui/react/collapsible";
import { cva, type VariantProps } from "class-variance-authority";
import { useEffect, useRef, useState, type Ref } from "react";

import { cn } from "../lib/cn";
import { TextBox } from "./text-box";

const alertVariants = cva("rounded-md border px-3 py-2 text-sm", {
  variants: {
    tone: {
      error: "border-destructive/40 text-destructive",
      success: "border-success/40 text-success",
    },
  },
});

export const alertTexts = { showDetails: "Details", hideDetails: "Hide details" };

export interface AlertProps extends Required<VariantProps<typeof alertVariants>> {
  message: string;
  details?: string;
  // For a screen that scrolls its feedback into view.
  ref?: Ref<HTMLDivElement>;
  className?: string;
}

// A message with an error tone (announced as an alert) or a success tone
// (announced as a status), with its details behind a toggle.
export function Alert({ tone, message, details, ref, className }: AlertProps) {
  const [open, setOpen] = useState(false);
  const panel = useRef<HTMLDivElement>(null);
  // Opened details come into view: they open below the message, often at
  // a scrolling box's lower edge.
  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => panel.current?.scrollIntoView?.({ block: "nearest" }));
    return () => cancelAnimationFrame(frame);
  }, [open]);
  return (
    <div ref={ref} role={tone === "error" ? "alert" : "status"} className={cn(alertVariants({ tone }), className)}>
      <p>{message}</p>
      {details ? (
        <Collapsible.Root open={open} onOpenChange={(next) => setOpen(next)}>
          <Collapsible.Trigger className="mt-1 text-xs underline">
            {open ? alertTexts.hideDetails : alertTexts.showDetails}
          </Collapsible.Trigger>
          <Collapsible.Panel ref={panel}>
            <TextBox variant="plain" className="mt-1">
              {details}
            </TextBox>
          </Collapsible.Panel>
        </Collapsible.Root>
      ) : null}
    </div>
  );
}
