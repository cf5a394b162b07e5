import { FolderOpen, SquareTerminal, Wrench } from "lucide-react";
import type { ReactNode } from "react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { WintropeCard, type CardState } from "../ui/wintrope-card";
import { FeedbackBlock } from "./feedback-block";
import { describeImage } from "./image";
import type { LocalSnapshot } from "./model";
import type { Status } from "./records";
import { StatusProblems, SupportActions, type LocalScreenProps } from "./setup-screen";

export const homeTexts = {
  place: "On this computer",
  stop: "Stop",
  start: "Start",
  tryAgain: "Try again",
  ready: (version: string) => `Wintrope ${version} is ready to apply`,
  available: (version: string) => `Wintrope ${version} is available`,
  viewUpdate: "View update",
  keepsRunning: "You can close this window. Wintrope keeps running in the background.",
  startsInBackground: "Start runs Wintrope in the background without opening it.",
  tools: "Tools",
  files: "Files",
  filesText: "Your Wintrope folder on this computer.",
  browseFiles: "Browse Files",
  terminal: "Terminal",
  terminalText: "Sign in to AI tools or run commands inside Wintrope.",
  terminalUnavailable: "Available when Wintrope’s container is running with valid settings.",
  openTerminal: "Open Terminal",
  repair: "Repair",
  repairText: "Reinstalls this version if Wintrope won’t start. Your data is kept.",
  seriousProblem: "Serious problem with this version?",
  revertTo: (previous: string) => `Revert to ${previous}`,
};

export interface HomeScreenProps extends LocalScreenProps {
  snap: LocalSnapshot & { status: Status };
  updateDialogOpen: boolean;
  onOpenUpdate: () => void;
  // Opens the terminal page, where there is one.
  onOpenTerminal?: () => void;
}

// The state that the Wintrope card shows.
export function cardState(status: Status, busy: boolean): CardState {
  const { view } = status;
  if (status.browserReady) return "running";
  if (view.startFailed && !busy) return "failed";
  if ((view.primaryAction === "support" && !busy) || (view.primaryAction === "repair" && !busy)) return "attention";
  if (view.canStop) return "starting";
  return "stopped";
}

// The home screen while Wintrope can be maintained here.
export function HomeScreen({ model, snap, updateDialogOpen, onOpenUpdate, onOpenAdvanced, onOpenTerminal }: HomeScreenProps) {
  const { status, busy, offer } = snap;
  const { view } = status;
  const action = view.primaryAction;
  const supportMode = action === "support" && !busy;
  const startFailedMode = view.startFailed && action === "start" && !busy;

  const stop = () => void model.maintain("stop");
  const primary = { label: view.primaryLabel, onClick: () => void model.runPrimary(), disabled: busy, repairs: action === "repair" };

  let secondary: { label: string; onClick: () => void; disabled: boolean; tone: "destructive" | "neutral" } | undefined;
  if (view.canStop) secondary = { label: homeTexts.stop, onClick: stop, disabled: busy, tone: "destructive" };
  else if (view.canStart && !startFailedMode) {
    secondary = { label: homeTexts.start, onClick: () => void model.startWintrope(), disabled: busy, tone: "neutral" };
  }

  const showFeedback = snap.place === "main" || (snap.place === "updates" && !updateDialogOpen);
  const problems = (
    <>
      {!busy ? <StatusProblems status={status} /> : null}
      {startFailedMode ? <Alert tone="error" message={view.description} details={view.details} /> : null}
      {showFeedback ? (
        <FeedbackBlock
          errorText={snap.errorText}
          failureText={snap.failureText}
          lastFailure={supportMode || startFailedMode ? undefined : status.lastFailure}
          notice={snap.notice}
          busy={busy}
        />
      ) : null}
    </>
  );

  let extra: ReactNode = null;
  if (offer) {
    extra = (
      <div role="status" className="flex items-center justify-between gap-3 rounded-md border bg-muted px-3 py-2 text-sm">
        <span>{offer.ready ? homeTexts.ready(offer.version) : homeTexts.available(offer.version)}</span>
        <Button size="sm" variant="outline" onClick={onOpenUpdate}>
          {homeTexts.viewUpdate}
        </Button>
      </div>
    );
  }
  if (supportMode && (view.canStop || view.canStart)) {
    extra = (
      <>
        {extra}
        <Button size="sm" variant="secondary" className="self-start" onClick={view.canStop ? stop : () => void model.startWintrope()}>
          {view.canStop ? homeTexts.stop : homeTexts.tryAgain}
        </Button>
      </>
    );
  }

  let note: string | undefined;
  if (!startFailedMode && !view.details) {
    if (action !== "open" || (status.lastFailure && !status.browserReady)) note = view.description;
    else note = view.canStop ? homeTexts.keepsRunning : homeTexts.startsInBackground;
  }

  return (
    <div className="flex flex-col gap-5">
      <WintropeCard
        state={cardState(status, busy)}
        version={status.installed?.release?.version}
        place={homeTexts.place}
        problems={problems}
        primary={supportMode ? undefined : primary}
        secondary={supportMode ? undefined : secondary}
        actions={
supportMode ? <SupportActions model={model} onOpenAdvanced={onOpenAdvanced} /> : undefined
        }
        progress={busy ? snap.progressText : undefined}
        extra={extra}
        note={note}
      />

      <section aria-label={homeTexts.tools} className="flex flex-col divide-y rounded-lg border bg-card">
        <ToolRow
          icon={<FolderOpen aria-hidden="true" className="size-5" />}
          title={homeTexts.files}
          text={homeTexts.filesText}
          action={
            <Button variant="outline" size="sm" disabled={busy} onClick={() => void model.openFiles()}>
              {homeTexts.browseFiles}
            </Button>
          }
          feedback={snap.place === "files" ? <RowFeedback snap={snap} /> : null}
        />
        <ToolRow
          icon={<SquareTerminal aria-hidden="true" className="size-5" />}
          title={homeTexts.terminal}
          text={view.canOpenTerminal ? homeTexts.terminalText : homeTexts.terminalUnavailable}
          action={
            onOpenTerminal ? (
              <Button variant="outline" size="sm" disabled={busy || !view.canOpenTerminal} onClick={onOpenTerminal}>
                {homeTexts.openTerminal}
              </Button>
            ) : null
          }
        />
        <ToolRow
          icon={<Wrench aria-hidden="true" className="size-5" />}
          title={homeTexts.repair}
          text={homeTexts.repairText}
          action={
            <Button variant="outline" size="sm" disabled={busy || !view.canRepair} onClick={() => void model.maintain("repair", "repair")}>
              {homeTexts.repair}
            </Button>
          }
          feedback={snap.place === "repair" ? <RowFeedback snap={snap} /> : null}
        />
      </section>

      {status.canRevert && status.previous ? (
        <p className="flex flex-wrap items-center gap-x-2 text-sm text-muted-foreground">
          {homeTexts.seriousProblem}
          <Button variant="link" size="sm" disabled={busy} onClick={() => void model.maintain("revert")}>
            {homeTexts.revertTo(describeImage(status.previous))}
          </Button>
        </p>
      ) : null}
    </div>
  );
}

function RowFeedback({ snap }: { snap: LocalSnapshot }) {
  return <FeedbackBlock errorText={snap.errorText} failureText={snap.failureText} notice={snap.notice} busy={snap.busy} />;
}

function ToolRow({ icon, title, text, action, feedback }: { icon: ReactNode; title: string; text: string; action: ReactNode; feedback?: ReactNode }) {
  return (
    <div className="flex flex-col gap-2 p-4">
      <div className="flex items-center gap-3">
        <span className="text-muted-foreground">{icon}</span>
        <div className="min-w-0 flex-1">
          <h3 className="text-sm font-medium">{title}</h3>
          <p className="text-sm text-muted-foreground">{text}</p>
        </div>
        {action}
      </div>
      {feedback}
    </div>
  );
}
