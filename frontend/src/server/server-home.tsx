import { Lock } from "lucide-react";
import { useState } from "react";

import { cloudSummary, providerShown } from "../cloud/server-details";
import type { CloudServer } from "../cloud/service";
import { confirmationTexts, revertTitle } from "../local/confirmation";
import { ConfirmDialog } from "../ui/confirm-dialog";
import { ReleaseNotes } from "../ui/release-notes";
import { ServerDialog } from "./dialog";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Card } from "../ui/card";
import { HelpTip } from "../ui/help-tip";
import { WintropeCard, type CardState } from "../ui/wintrope-card";
import { ChangedKeyAlert } from "./changed-key";
import { BlockedChecks } from "./inputs";
import type { PageSnapshot, ServerPageModel } from "./page-model";
import { homeFailureText, shownRelease } from "./progress";
import type { SetupStatus } from "./service";

export const homeTexts = {
  privateConnection: (address: string) => `Private connection to ${address}`,
  on: (address: string) => `On ${address}`,
  aboutTip: "About the private connection",
  about:
    "Launcher opens an encrypted connection between this computer and your server. Wintrope on your server can only be opened through it, so nobody on the internet can reach it.",
  open: "Open Wintrope",
  connectAndOpen: "Connect and open",
  opening: "Opening…",
  connecting: "Connecting…",
  disconnect: "Disconnect",
  disconnecting: "Disconnecting…",
  connect: "Connect",
  note: "Wintrope keeps running on your server, even when this computer is off.",
  tryAgain: "Try again",
  tools: "Server",
  ownServer: (user: string, address: string) => `Your own server · ${user}@${address}`,
  terminal: "Terminal",
  terminalText: "Sign in to AI tools or run commands on your server.",
  openTerminal: "Open Terminal",
  available: (version: string) => `Wintrope ${version} is available`,
  viewUpdate: "View update",
  updateTitle: (version: string) => `What’s new in Wintrope ${version}`,
  updateText: "Updating restarts Wintrope on your server. Your conversations, settings, and sign-ins are kept.",
  later: "Later",
  updateAndRestart: "Update and restart",
  repair: "Repair",
  repairText: "Reinstalls this version on your server if Wintrope won’t start. Your data is kept.",
  seriousProblem: "Serious problem with this version?",
  revertTo: (version: string) => `Revert to ${version}`,
  newerLauncher: (version: string) =>
    `Launcher ${version} last set up this server, which is newer than this Launcher. You can open Wintrope; update Launcher to repair or change it.`,
};

// The card's state: running when connected, connecting while its buttons'
// action runs, else not connected.
export function homeCardState(status: Pick<SetupStatus, "connected">, busy: boolean, homeButton: PageSnapshot["homeButton"]): CardState {
  if (status.connected) return "running";
  return busy && homeButton !== null ? "connecting" : "disconnected";
}

// The "Server" tool's line: the cloud record's description, or the user
// and address of the user's own server.
export function serverLine(status: Pick<SetupStatus, "cloudProvider">, record: CloudServer | null, user: string, address: string): string {
  if (!status.cloudProvider) return homeTexts.ownServer(user, address);
  return record ? cloudSummary(record) : providerShown(status.cloudProvider);
}

export function ServerHome({
  model,
  snap,
  status,
  cloudRecord = null,
}: {
  model: ServerPageModel;
  snap: PageSnapshot;
  status: SetupStatus;
  cloudRecord?: CloudServer | null;
}) {
  const request = snap.connection?.request;
  const address = request?.address ?? "";
  const { release } = shownRelease(status);
  const opening = snap.busy && snap.homeButton === "open";
  const switching = snap.busy && snap.homeButton === "connection";
  const failureHere = snap.place === "wintrope" && snap.failure;
  const changed = status.changedHostKey;
  const [dialog, setDialog] = useState<"update" | "repair" | "revert" | null>(null);
  // Changing the release waits while an action runs or a newer launcher
  // manages the server.
  const canChange = !snap.busy && !status.newerLauncher && (status.state === "ready" || status.state === "failed");
  const update = status.state === "ready" ? snap.update : null;
  const previous = status.previous?.version ?? "";
  const problems = changed ? (
    <ChangedKeyAlert hostKey={changed} busy={snap.busy} onTrust={(f) => void model.trustHostKey(f)} />
  ) : (
    <>
      {failureHere ? <Alert tone="error" message={snap.failure!.message} details={snap.failure!.details} /> : null}
      {snap.place === "identity" && snap.failure ? <Alert tone="error" message={snap.failure.message} details={snap.failure.details} /> : null}
      {status.state === "failed" ? (
        <>
<BlockedChecks checks={status.checks} />
          <Alert tone="error" message={homeFailureText(status)} details={status.details || undefined} />
          <div>
            <Button variant="secondary" disabled={snap.busy} onClick={() => void model.retry("wintrope")}>
              {homeTexts.tryAgain}
            </Button>
          </div>
        </>
      ) : null}
    </>
  );
  const place = status.connected ? (
    <>
      <Lock aria-hidden="true" className="mr-1 inline size-3.5 align-[-0.125em]" />
      <span>{homeTexts.privateConnection(address)}</span> <HelpTip label={homeTexts.aboutTip}>{homeTexts.about}</HelpTip>
    </>
  ) : (
    homeTexts.on(address)
  );
  return (
    <div className="flex flex-col gap-4">
      <WintropeCard
        state={homeCardState(status, snap.busy, snap.homeButton)}
        version={release.version || undefined}
        place={place}
        problems={problems}
        primary={{
          label: opening ? (status.connected ? homeTexts.opening : homeTexts.connecting) : status.connected ? homeTexts.open : homeTexts.connectAndOpen,
          onClick: () => void model.open("wintrope"),
          disabled: snap.busy,
        }}
        secondary={{
          label: status.connected ? (switching ? homeTexts.disconnecting : homeTexts.disconnect) : switching ? homeTexts.connecting : homeTexts.connect,
          onClick: () => void (status.connected ? model.disconnect("wintrope") : model.connect("wintrope")),
          disabled: snap.busy,
          tone: "neutral",
        }}
        note={homeTexts.note}
        extra={
          update ? (
            <div className="flex items-center justify-between gap-2 rounded-md border p-3 text-sm">
              <span>{homeTexts.available(update.release.version)}</span>
              <Button variant="secondary" size="sm" className="shrink-0" disabled={!canChange} onClick={() => setDialog("update")}>
                {homeTexts.viewUpdate}
              </Button>
            </div>
          ) : undefined
        }
      />
      {update ? (
        <ServerDialog open={dialog === "update"} title={homeTexts.updateTitle(update.release.version)} description={homeTexts.updateText} onClose={() => setDialog(null)}
          actions={
            <>
              <Button variant="secondary" onClick={() => setDialog(null)}>
                {homeTexts.later}
              </Button>
              <Button
                disabled={!canChange}
                onClick={() => {
                  setDialog(null);
                  void model.update("wintrope");
                }}
              >
                {homeTexts.updateAndRestart}
              </Button>
            </>
          }
        >
          <div className="max-h-80 overflow-y-auto rounded-md border p-3">
            <ReleaseNotes markdown={update.changelog} />
          </div>
        </ServerDialog>
      ) : null}
      <ConfirmDialog
        open={dialog === "repair"}
        title={confirmationTexts.repair.title}
        description={confirmationTexts.repair.description}
        confirmLabel={confirmationTexts.repair.confirm}
        onConfirm={() => {
          setDialog(null);
          void model.repair();
        }}
        onCancel={() => setDialog(null)}
      />
      <ConfirmDialog
        open={dialog === "revert"}
        title={previous ? revertTitle(previous) : confirmationTexts.revert.title}
        description={confirmationTexts.revert.description}
        confirmLabel={confirmationTexts.revert.confirm}
        destructive
        onConfirm={() => {
          setDialog(null);
          void model.revert("wintrope");
        }}
        onCancel={() => setDialog(null)}
      />
      {status.newerLauncher && status.managedBy ? <p className="text-sm">{homeTexts.newerLauncher(status.managedBy)}</p> : null}
      <Card title={homeTexts.tools} subtitle={<span className="wrap-anywhere">{serverLine(status, cloudRecord, request?.user ?? "", address)}</span>}>
        <div className="flex items-center justify-between gap-2">
          <div className="flex flex-col">
            <span className="text-sm font-medium">{homeTexts.terminal}</span>
            <span className="text-xs text-muted-foreground">{homeTexts.terminalText}</span>
          </div>
          <Button variant="secondary" size="sm" className="shrink-0" onClick={() => void model.withSignIn(() => model.setTerminal("wintrope"))}>
            {homeTexts.openTerminal}
          </Button>
        </div>
        <div className="flex items-center justify-between gap-2">
          <div className="flex flex-col">
            <span className="text-sm font-medium">{homeTexts.repair}</span>
            <span className="text-xs text-muted-foreground">{homeTexts.repairText}</span>
          </div>
          <Button variant="secondary" size="sm" className="shrink-0" disabled={snap.busy || status.newerLauncher} onClick={() => setDialog("repair")}>
            {homeTexts.repair}
          </Button>
        </div>
        {snap.place === "repair" && snap.failure ? <Alert tone="error" message={snap.failure.message} details={snap.failure.details} /> : null}
      </Card>
      {previous ? (
        <p className="flex flex-wrap items-center gap-2 text-sm">
          {homeTexts.seriousProblem}
          <Button variant="link" disabled={!canChange} onClick={() => setDialog("revert")}>
            {homeTexts.revertTo(previous)}
          </Button>
        </p>
      ) : null}
    </div>
  );
}
