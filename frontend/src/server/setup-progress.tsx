import { Check as CheckIcon } from "lucide-react";
import type { ReactNode } from "react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { ProgressStrip } from "../ui/progress-strip";
import { Spinner } from "../ui/spinner";
import { cn } from "../lib/cn";
import { ChangedKeyAlert } from "./changed-key";
import { BlockedChecks } from "./inputs";
import { checkTexts } from "./connection-form";
import type { PageSnapshot, ServerPageModel } from "./page-model";
import { progressTexts, progressTitle, setupSteps } from "./progress";
import type { SetupStatus } from "./service";

export const setupProgressTexts = { disconnect: "Disconnect", connect: "Connect", connecting: "Connecting…", tryAgain: "Try again" };

// tokenPrompt: shown in place of the progress strip while a created server
// needs its provider's token again.
export function SetupProgress({
  model,
  snap,
  status,
  tokenPrompt,
}: {
  model: ServerPageModel;
  snap: PageSnapshot;
  status: SetupStatus;
  tokenPrompt?: ReactNode;
}) {
  const failed = status.state === "failed";
  const disconnected = status.state === "disconnected";
  const failures = (["setup", "identity"] as const).includes(snap.place as "setup") && snap.failure ? (
    <Alert tone="error" message={snap.failure.message} details={snap.failure.details} />
  ) : null;
  const changeDetails = (
    <Button variant="secondary" onClick={() => model.setEditing(true)}>
      {checkTexts.changeDetails}
    </Button>
  );
  let body;
  if ((failed || disconnected) && status.changedHostKey) {
    body = (
      <>
        <ChangedKeyAlert hostKey={status.changedHostKey} busy={snap.busy} onTrust={(f) => void model.trustHostKey(f)} />
        {failures}
        <div>{changeDetails}</div>
      </>
    );
  } else if (failed) {
    body = (
      <>
<BlockedChecks checks={status.checks} />
        <Alert tone="error" message={status.message} details={status.details || undefined} />
        {failures}
        <div className="flex gap-2">
          <Button disabled={snap.busy} onClick={() => void model.retry("setup")}>
            {setupProgressTexts.tryAgain}
          </Button>
          {changeDetails}
        </div>
      </>
    );
  } else if (disconnected) {
    body = (
      <>
        <p className="text-sm">{status.message}</p>
        {failures}
        <div>
          <Button disabled={snap.busy} onClick={() => void model.connect("setup")}>
            {snap.busy ? setupProgressTexts.connecting : setupProgressTexts.connect}
          </Button>
        </div>
      </>
    );
  } else {
    body = (
      <>
        {tokenPrompt ?? <ProgressStrip text={status.message} />}
        {status.state !== "creating" ? (
          <>
            {failures}
            <div>
              <Button variant="secondary" disabled={snap.busy} onClick={() => void model.disconnect("setup")}>
                {setupProgressTexts.disconnect}
              </Button>
            </div>
          </>
        ) : null}
      </>
    );
  }
  const spinning = !failed && !disconnected;
  return (
    <section className="flex flex-col gap-4">
      <ol className="flex flex-col gap-1.5 text-sm">
        {setupSteps(status).map(({ name, mark }) => (
          <li key={name} className={cn("flex items-center gap-2", mark === "waiting" && "text-muted-foreground opacity-60")}>
            {mark === "complete" ? <CheckIcon aria-hidden="true" className="size-4 text-success" /> : null}
            {mark === "current" && spinning ? <Spinner /> : null}
            <span className="sr-only">
              {mark === "complete" ? progressTexts.complete : mark === "current" ? progressTexts.inProgress : progressTexts.waiting}
            </span>
            {progressTexts.steps[name]}
          </li>
        ))}
      </ol>
      <h1 className="text-xl font-semibold">{progressTitle(status)}</h1>
      <p className="text-sm text-muted-foreground">{disconnected ? progressTexts.textDisconnected : progressTexts.textElse}</p>
      {body}
    </section>
  );
}
