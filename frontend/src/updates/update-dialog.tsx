import { Dialog } from "@base-ui/react/dialog";
import { Progress } from "@base-ui/react/progress";
import { useSyncExternalStore } from "react";

import type { UpdateAction, UpdateFeedback } from "../bridge/generated";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { ReleaseNotes } from "../ui/release-notes";
import { Spinner } from "../ui/spinner";
import type { UpdateModel, UpdateSnapshot } from "./model";
import { wrapTab } from "../ui/wrap-tab";

export const launcherUpdateTexts = {
  keepsRunning: " Wintrope keeps running while Launcher updates.",
  progress: "Download progress",
};

export interface LauncherUpdateDialogProps {
  model: UpdateModel;
  // The local deployment is busy: no restart then.
  localBusy: boolean;
}

// The launcher's update dialog, as the update service's status models it.
export function LauncherUpdateDialog({ model, localBusy }: LauncherUpdateDialogProps) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const dialog = snap.status?.dialog;
  if (!dialog || dialog.kind === "") return null;
  const restarting = snap.status?.phase === "restarting";
  const update = dialog.kind === "update";
  const feedback = dialog.feedback ?? undefined;
  const failure = snap.failure?.place === "dialog" ? snap.failure : null;
  // The feedback shows the failure's details itself.
  const feedbackHasDetails = feedback?.kind === "failure" && !!failure?.details;

  return (
    <Dialog.Root
      open={snap.open}
      disablePointerDismissal={restarting}
      onOpenChange={(next) => {
        if (!next) model.closeDialog();
      }}
    >
      <Dialog.Portal>
        <Dialog.Backdrop className="fixed inset-0 z-40 bg-black/40" />
        <Dialog.Popup
          onKeyDown={wrapTab}
          aria-busy={snap.working || snap.checking}
          className="fixed top-1/2 left-1/2 z-50 flex max-h-[calc(100vh-2rem)] w-[min(32rem,calc(100vw-2rem))] -translate-x-1/2 -translate-y-1/2 flex-col gap-3 overflow-hidden rounded-lg border bg-popover p-5 text-popover-foreground shadow-lg"
        >
          <Dialog.Title className="text-base font-semibold">{dialog.title}</Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">
            {dialog.description}
            {update ? launcherUpdateTexts.keepsRunning : null}
          </Dialog.Description>
          {update ? (
            <div className="min-h-0 flex-1 overflow-y-auto rounded-md border p-3">
              <ReleaseNotes markdown={snap.status?.releaseNotes ?? ""} />
            </div>
          ) : null}
          {feedback && (update || feedback.kind === "working") ? <FeedbackLine feedback={feedback} details={feedback.kind === "failure" ? failure?.details : undefined} /> : null}
          {failure && !feedbackHasDetails ? <Alert tone="error" message={failure.message} details={failure.details} /> : null}
          <CheckMessagesOf snap={snap} />
          <ActionsRow model={model} snap={snap} primary={dialog.primaryAction} secondary={dialog.secondaryAction} localBusy={localBusy} />
        </Dialog.Popup>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function FeedbackLine({ feedback, details }: { feedback: UpdateFeedback; details?: string }) {
  if (feedback.kind === "failure") return <Alert tone="error" message={feedback.message} details={details} />;
  if (feedback.kind === "success") return <Alert tone="success" message={feedback.message} />;
  const percent = feedback.progress ?? 0;
  return (
    <div role="status" className="flex flex-col gap-2 text-sm">
      <p className="flex items-center gap-2">
        <Spinner />
        <span>{feedback.message}</span>
        {feedback.progressKnown ? <span className="ml-auto tabular-nums">{percent}%</span> : null}
      </p>
      {feedback.progressKnown ? (
        <Progress.Root value={percent} min={0} max={100} aria-label={launcherUpdateTexts.progress}>
          <Progress.Track className="h-1.5 overflow-hidden rounded-full bg-muted">
            <Progress.Indicator className="h-full bg-primary transition-all" />
          </Progress.Track>
        </Progress.Root>
      ) : null}
    </div>
  );
}

function CheckMessagesOf({ snap }: { snap: UpdateSnapshot }) {
  const m = snap.checkMessages;
  if (!m || m.place !== "dialog") return null;
  return (
    <>
      {m.failures.map((f) => (
        <Alert key={f.message} tone="error" message={f.message} details={f.details} />
      ))}
      {m.message ? <Alert tone="success" message={m.message} /> : null}
    </>
  );
}

interface ActionsRowProps {
  model: UpdateModel;
  snap: UpdateSnapshot;
  primary?: UpdateAction | null;
  secondary?: UpdateAction | null;
  localBusy: boolean;
}

function ActionsRow({ model, snap, primary, secondary, localBusy }: ActionsRowProps) {
  const shown = [secondary, primary].filter((a): a is UpdateAction => !!a && a.label.trim() !== "");
  if (shown.length === 0) return null;
  const disabled = (a: UpdateAction) => !a.enabled || snap.working || (a.kind === "restart" && localBusy);
  return (
    <div className="flex flex-col gap-1">
      <div className="flex justify-end gap-2">
        {shown.map((a) => (
          <Button
            key={a.kind + a.label}
            variant={a === primary ? "primary" : "secondary"}
            disabled={disabled(a)}
            onClick={() => {
              if (!disabled(a)) model.press(a.kind);
            }}
          >
            {a.label}
          </Button>
        ))}
      </div>
      {shown
        .filter((a) => a.disabledReason)
        .map((a) => (
          <p key={`${a.kind}-reason`} className="text-right text-xs text-muted-foreground">
            {a.disabledReason}
          </p>
        ))}
    </div>
  );
}
