import { ArrowLeft } from "lucide-react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { ProgressStrip } from "../ui/progress-strip";
import { Select } from "../ui/select";
import { Spinner } from "../ui/spinner";
import { SupportReportControl } from "../ui/support-report";
import { FeedbackBlock } from "./feedback-block";
import type { LocalModel, LocalSnapshot } from "./model";
import { ProgressDetails } from "./progress-details";
import type { Channel, Status } from "./records";

export const setupTexts = {
  logo: "Wintrope logo",
  back: "Back",
  installingWindowsSupport: "Installing Windows support…",
  approvePrompt: "Approve the Windows administrator prompt, then follow the installer. Keep this window open.",
  keepOpen: "Keep this window open while we finish.",
  unavailable: "Downloads are not available yet.",
  version: "Version",
  startOnLogin: "Start Wintrope when I sign in to Windows",
  details: "Details",
  download: (label: string) => `Download ${label}`,
  downloadWintrope: "Download Wintrope",
  openDocker: "Already installed? Open Docker and finish its setup. We’ll continue automatically.",
  waitingForDocker: "We’ll continue automatically once Docker is ready.",
};

export interface LocalScreenProps {
  model: LocalModel;
  // Back from the setup screens, when the root offers it.
  onBack?: () => void;
  // Opens this computer's Advanced page, where there is one.
  onOpenAdvanced?: () => void;
}

// The server-image channels as a choice by their labels.
export function channelOptions(channels: readonly Channel[]) {
  return channels.map((c) => ({ value: c.name, label: c.label }));
}

// Problems that the status reports: the view's details (unless they explain
// a failed start) and each warning.
export function StatusProblems({ status }: { status: Status }) {
  const { view } = status;
  return (
    <>
      {view.details && !view.startFailed ? <Alert tone="error" message={view.description} details={view.details} /> : null}
      {(status.warnings ?? []).map((w, i) => (
        <Alert key={i} tone="error" message={w.message} details={w.details} />
      ))}
    </>
  );
}

// The large support report control, and "Details" where there is an
// Advanced page to open.
export function SupportActions({ model, onOpenAdvanced }: Pick<LocalScreenProps, "model" | "onOpenAdvanced">) {
  return (
    <div className="flex flex-col gap-2">
      <SupportReportControl large collect={() => model.supportReport()} onCollected={() => void model.refresh()} />
      {onOpenAdvanced ? (
        <Button variant="secondary" size="lg" wide onClick={onOpenAdvanced}>
          {setupTexts.details}
        </Button>
      ) : null}
    </div>
  );
}

// The screens before Wintrope can be maintained here: Docker missing or
// stopped, the guided Windows setup and the first download.
export function SetupScreen({ model, snap, onBack, onOpenAdvanced }: LocalScreenProps & { snap: LocalSnapshot & { status: Status } }) {
  const { status, busy, progressText } = snap;
  const { view } = status;
  const action = view.primaryAction;
  const channels = status.channels;
  const chosen = channels.find((c) => c.name === snap.channel);
  const chosenAvailable = chosen?.available === true;

  let text: string;
  if (busy) text = progressText === setupTexts.installingWindowsSupport ? setupTexts.approvePrompt : setupTexts.keepOpen;
  else text = view.details ? "" : view.description;

  let primaryLabel = view.primaryLabel;
  if (action === "install") {
    primaryLabel = channels.length >= 2 && chosen ? setupTexts.download(chosen.label) : setupTexts.downloadWintrope;
  }

  return (
    <section className="flex flex-col gap-5" aria-labelledby="local-setup-title">
      {onBack && !busy ? (
        <Button variant="ghost" size="sm" className="self-start" onClick={onBack}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {setupTexts.back}
        </Button>
      ) : null}
      <div className="flex flex-col items-center gap-3 text-center">
        <img src="/wintrope-logo.png" alt={setupTexts.logo} className="size-14" />
        <h1 id="local-setup-title" className="text-xl font-semibold">
          {view.title}
        </h1>
        {text ? <p className="text-sm whitespace-pre-line text-muted-foreground">{text}</p> : null}
      </div>

      {action === "install" && channels.length < 2 && !chosenAvailable ? (
        <p className="text-sm text-muted-foreground">{setupTexts.unavailable}</p>
      ) : null}
      {action === "install" && channels.length >= 2 ? (
        <Field
          label={setupTexts.version}
          description={chosen ? chosen.description + (chosen.available ? "" : ` ${setupTexts.unavailable}`) : undefined}
        >
          {(control) => (
            <Select
              control={control}
              value={snap.channel}
              options={channelOptions(channels)}
              disabled={busy}
              onChange={(channel) => model.setChannel(channel)}
            />
          )}
        </Field>
      ) : null}

      {status.setup?.canConfigure ? (
        <label className="flex items-center gap-2 text-sm">
          <input
            type="checkbox"
            checked={snap.startOnLogin}
            disabled={busy}
            onChange={(e) => model.setStartOnLogin(e.currentTarget.checked)}
            className="size-4"
          />
          {setupTexts.startOnLogin}
        </label>
      ) : null}

      {!busy ? <StatusProblems status={status} /> : null}
      {snap.place === "main" ? (
        <FeedbackBlock
          errorText={snap.errorText === view.details ? "" : snap.errorText}
          failureText={snap.failureText}
          lastFailure={action !== "support" && !view.details ? status.lastFailure : undefined}
          notice={snap.notice}
          busy={busy}
        />
      ) : null}

      {busy ? (
        <ProgressStrip text={progressText} />
      ) : action === "support" ? (
        <SupportActions model={model} onOpenAdvanced={onOpenAdvanced} />
      ) : (
        <Button
          size="lg"
          wide
          disabled={action === "install" && !chosenAvailable}
          onClick={() => void model.runPrimary()}
        >
          {primaryLabel}
        </Button>
      )}

      {busy && status.buildOutput ? <ProgressDetails output={status.buildOutput} /> : null}

      {!busy && view.waitingForDocker ? (
        <p role="status" className="flex items-center justify-center gap-2 text-sm text-muted-foreground">
          <Spinner />
          {action === "install_docker" ? setupTexts.openDocker : setupTexts.waitingForDocker}
        </p>
      ) : null}
    </section>
  );
}
