import { Dialog } from "@base-ui/react/dialog";
import { useEffect } from "react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Spinner } from "../ui/spinner";
import { FeedbackBlock } from "./feedback-block";
import type { LocalModel, LocalSnapshot } from "./model";
import { ReleaseNotes } from "../ui/release-notes";
import { wrapTab } from "../ui/wrap-tab";

export const updateDialogTexts = {
  title: (version: string) => `What’s new in Wintrope ${version}`,
  description: "Review this Wintrope release, then update when you’re ready.",
  downloaded: "The update is downloaded.",
  restarts: "Applying restarts Wintrope. Your conversations, settings, and sign-ins are kept.",
  starts: "Applying starts Wintrope with it. Your conversations, settings, and sign-ins are kept.",
  later: "Later",
  applyRestart: "Apply and restart",
  applyStart: "Apply and start",
  cancel: "Cancel",
  download: "Download",
};

export interface UpdateDialogProps {
  model: LocalModel;
  snap: LocalSnapshot;
  open: boolean;
  onClose: () => void;
}

// The server-image update: its notes, then download or apply.
export function UpdateDialog({ model, snap, open, onClose }: UpdateDialogProps) {
  const { offer, status, busy } = snap;
  // The dialog goes by itself when the offer does.
  useEffect(() => {
    if (open && !offer) onClose();
  }, [open, offer, onClose]);
  if (!offer || !status) return null;
  const canStop = status.view.canStop;
  const dockerReady = status.dockerReady;

  return (
    <Dialog.Root open={open} onOpenChange={(next) => (next ? undefined : onClose())}>
      <Dialog.Portal>
        <Dialog.Backdrop className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Popup onKeyDown={wrapTab} className="fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[min(32rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-hidden rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg">
          <Dialog.Title className="text-base font-semibold">{updateDialogTexts.title(offer.version)}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">{updateDialogTexts.description}</Dialog.Description>
          <div className="min-h-0 flex-1 overflow-y-auto rounded-md border p-3">
            <ReleaseNotes markdown={offer.changelog} />
          </div>
          {busy && snap.progressText ? (
            <p role="status" className="flex items-center gap-2 text-sm">
              <Spinner />
              {snap.progressText}
            </p>
          ) : null}
          {snap.place === "updates" ? (
            <FeedbackBlock errorText={snap.errorText} failureText={snap.failureText} notice={snap.notice} busy={busy} />
          ) : null}
          {offer.ready && !busy ? (
            <Alert tone="success" message={`${updateDialogTexts.downloaded} ${canStop ? updateDialogTexts.restarts : updateDialogTexts.starts}`} />
          ) : null}
          <div className="flex justify-end gap-2">
            {offer.ready ? (
              <>
                <Button variant="secondary" onClick={onClose}>
                  {updateDialogTexts.later}
                </Button>
                <Button
                  disabled={busy || !dockerReady}
                  onClick={() => {
                    onClose();
                    void model.applyUpdate();
                  }}
                >
                  {canStop ? updateDialogTexts.applyRestart : updateDialogTexts.applyStart}
                </Button>
              </>
            ) : (
              <>
                <Button variant="secondary" onClick={onClose}>
                  {updateDialogTexts.cancel}
                </Button>
                <Button disabled={busy || snap.imageCheck.checking || !dockerReady} onClick={() => void model.downloadUpdate()}>
                  {updateDialogTexts.download}
                </Button>
              </>
            )}
          </div>
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
