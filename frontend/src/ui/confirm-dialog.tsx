import { AlertDialog } from "@base-ui/react/alert-dialog";
import { useRef } from "react";

import { Button } from "./button";
import { wrapTab } from "./wrap-tab";

export const confirmTexts = { cancel: "Cancel" };

export interface ConfirmDialogProps {
  open: boolean;
  title: string;
  description: string;
  confirmLabel: string;
  // The confirm button in the destructive style.
  destructive?: boolean;
  onConfirm: () => void;
  // Cancel, Escape and a press outside.
  onCancel: () => void;
}

// Asks before an action that interrupts; "Cancel" takes the focus first, so
// a stray Enter does nothing harmful.
export function ConfirmDialog({ open, title, description, confirmLabel, destructive = false, onConfirm, onCancel }: ConfirmDialogProps) {
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <AlertDialog.Root
      open={open}
      onOpenChange={(next) => {
        if (!next) onCancel();
      }}
    >
      <AlertDialog.Portal>
        <AlertDialog.Backdrop className="fixed inset-0 z-40 bg-black/40" />
        <AlertDialog.Popup
          onKeyDown={wrapTab}
          initialFocus={cancel}
          className="fixed top-1/2 left-1/2 z-50 flex w-[min(28rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg"
        >
          <AlertDialog.Title className="text-base font-semibold">{title}</AlertDialog.Title>
          <AlertDialog.Description className="text-sm text-muted-foreground">{description}</AlertDialog.Description>
          <div className="mt-2 flex justify-end gap-2">
            <Button ref={cancel} variant="secondary" onClick={onCancel}>
              {confirmTexts.cancel}
            </Button>
            <Button variant={destructive ? "destructive" : "primary"} onClick={onConfirm}>
              {confirmLabel}
            </Button>
          </div>
        </AlertDialog.Popup>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
