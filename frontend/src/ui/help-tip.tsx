import { Popover } from "@base-ui/react/popover";
import { CircleHelp } from "lucide-react";
import type { ReactNode } from "react";

// The tip opens on hover after this long and closes this long after the
// pointer leaves; on devices without hover a press opens it.
export const helpTipOpenDelayMs = 120;
export const helpTipCloseDelayMs = 150;

export const helpTipTexts = {
  name: (label: string) => `What is ${label}?`,
  unnamed: "About this field",
};

// The accessible name of a field's help button: from the label when it is
// plain text.
export function helpTipName(label: ReactNode): string {
  return typeof label === "string" || typeof label === "number" ? helpTipTexts.name(String(label)) : helpTipTexts.unnamed;
}

export function HelpTip({ label, children }: { label: ReactNode; children: ReactNode }) {
  const name = helpTipName(label);
  return (
    <Popover.Root>
      <Popover.Trigger
        openOnHover
        delay={helpTipOpenDelayMs}
        closeDelay={helpTipCloseDelayMs}
        aria-label={name}
        className="inline-flex size-5 items-center justify-center rounded-full text-muted-foreground hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring focus-visible:outline-none"
      >
        <CircleHelp aria-hidden="true" className="size-3.5" />
      </Popover.Trigger>
      <Popover.Portal>
        <Popover.Positioner sideOffset={6} className="z-50">
          <Popover.Popup className="max-w-72 rounded-md border bg-popover px-3 py-2 text-sm text-popover-foreground shadow-md">
            {children}
          </Popover.Popup>
        </Popover.Positioner>
      </Popover.Portal>
    </Popover.Root>
  );
}
