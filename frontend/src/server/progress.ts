import type { SetupStatus } from "./service";

export const progressTexts = {
  steps: {
    create: "Create your server",
    connect: "Connect to your server",
    prepare: "Prepare your server",
    download: "Download Wintrope",
    start: "Start Wintrope",
  },
  complete: "Complete: ",
  inProgress: "In progress: ",
  waiting: "Waiting: ",
  needsAttention: "Wintrope on your server needs attention",
  continueRelease: "Continue changing your server’s release",
  switching: (label: string) => `Switching Wintrope to ${label}…`,
  updating: (version: string) => `Updating Wintrope to ${version}…`,
  reverting: (version: string) => `Reverting Wintrope to ${version}…`,
  continueRepair: "Continue repairing your server",
  repairing: "Repairing Wintrope on your server…",
  continueCheck: "Continue checking your server",
  checking: "Checking Wintrope on your server…",
  finishSetup: "Let’s finish setting up",
  continueSetup: "Continue setting up your server",
  settingUp: "Setting up your server…",
  textDisconnected: "Launcher continues where it left off when you connect.",
  textElse: "Launcher picks up where it left off if the connection is interrupted.",
};

export type StepName = keyof typeof progressTexts.steps;
export type StepMark = "complete" | "current" | "waiting";

// The steps of the setup and how far it got: the step of the phase is
// current (all complete when ready; the first for any other phase).
export function setupSteps(status: Pick<SetupStatus, "phase" | "state" | "installed" | "cloudProvider">): { name: StepName; mark: StepMark }[] {
  const names: StepName[] = [
    ...(status.cloudProvider && !status.installed ? (["create"] as const) : []),
    "connect",
    "prepare",
    "download",
    "start",
  ];
  const ready = status.state === "ready" || status.phase === "ready";
  const at = ready ? names.length : Math.max(0, names.indexOf(status.phase as StepName));
  return names.map((name, i) => ({ name, mark: i < at ? "complete" : i === at ? "current" : "waiting" }));
}

export function channelLabel(status: Pick<SetupStatus, "channels">, name: string): string {
  return status.channels?.find((c) => c.name === name)?.label ?? name;
}

// The title of the setup progress by the status's action and state.
export function progressTitle(status: Pick<SetupStatus, "action" | "state" | "installed" | "channel" | "channels" | "release">): string {
  const failed = status.state === "failed";
  const disconnected = status.state === "disconnected";
  const t = progressTexts;
  switch (status.action) {
    case "switch":
    case "update":
    case "revert":
      if (failed) return t.needsAttention;
      if (disconnected) return t.continueRelease;
      if (status.action === "switch") return t.switching(channelLabel(status, status.channel));
      return status.action === "update" ? t.updating(status.release.version) : t.reverting(status.release.version);
    case "repair":
      return failed ? t.needsAttention : disconnected ? t.continueRepair : t.repairing;
    default:
      if (status.installed) return failed ? t.needsAttention : disconnected ? t.continueCheck : t.checking;
      return failed ? t.finishSetup : disconnected ? t.continueSetup : t.settingUp;
  }
}

// The words of the "Setup" row for a state.
export function stateWord(state: string): string {
  const words: Record<string, string> = {
    idle: "Not set up",
    running: "Setting up",
    reconnecting: "Reconnecting",
    disconnected: "Waiting for Connect",
    failed: "Stopped",
    ready: "Ready",
  };
  return words[state] ?? state;
}

// The release the page shows: the running one when it has a version, else
// the target.
export function shownRelease(status: Pick<SetupStatus, "running" | "runningChannel" | "release" | "channel">) {
  return status.running?.version
    ? { release: status.running, channel: status.runningChannel }
    : { release: status.release, channel: status.channel };
}

// The failure text of the server home in a failed state, by action.
export function homeFailureText(status: Pick<SetupStatus, "action" | "channel" | "channels" | "release">): string {
  switch (status.action) {
    case "switch":
      return `Switching to ${channelLabel(status, status.channel)} didn’t finish. Wintrope may still be running the previous release.`;
    case "repair":
      return "Repair didn’t finish.";
    case "update":
      return `Updating to ${status.release.version} didn’t finish. Wintrope may still be running the previous release.`;
    case "revert":
      return `Reverting to ${status.release.version} didn’t finish.`;
    default:
      return "Checking Wintrope didn’t finish.";
  }
}
