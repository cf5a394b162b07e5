import { Dialog } from "@base-ui/react/dialog";
import type { ReactNode, RefObject } from "react";

import { wrapTab } from "../ui/wrap-tab";

// A modal of the server screens; it cannot be closed while locked. With
// actions, only the body scrolls: the row of choices stays in view at the
// bottom, however long the texts above it.
export function ServerDialog({
  open,
  title,
  description,
  locked = false,
  onClose,
  actions,
  finalFocus,
  children,
}: {
  open: boolean;
  title: string;
  description?: ReactNode;
  locked?: boolean;
  onClose: () => void;
  actions?: ReactNode;
  // Where the focus goes when the dialog closes, when the control that
  // opened it may be gone by then; else back to that control.
  finalFocus?: RefObject<HTMLElement | null>;
  children: ReactNode;
}) {
  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next || locked ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Backdrop className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Popup
          onKeyDown={wrapTab}
          finalFocus={
            finalFocus
              ? () => {
                  const el = finalFocus.current;
                  // The kit moves the focus there without scrolling.
                  if (el) requestAnimationFrame(() => el.scrollIntoView?.({ block: "nearest" }));
                  return el ?? true;
                }
              : undefined
          }
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[min(30rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col rounded-lg border bg-popover text-popover-foreground shadow-lg">
          <div data-dialog-body="" className="flex min-h-0 flex-col gap-3 overflow-y-auto p-5">
            {/* Titles name the server or its address. */}
            <Dialog.Title className="text-base font-semibold wrap-anywhere">{title}</Dialog.Title>
            {description ? <Dialog.Description className="text-sm text-muted-foreground">{description}</Dialog.Description> : null}
            {children}
          </div>
          {actions ? (
            <div data-dialog-actions="" className="flex shrink-0 flex-wrap justify-end gap-2 border-t px-5 py-3">
              {actions}
            </div>
          ) : null}
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
