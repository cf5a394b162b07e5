// A strict stand-in for UpdateService in tests, and the statuses the
// launcher sends in the phases the tests use.
import type { UpdateCheckResult, UpdateDialog, UpdateStatus } from "../bridge/generated";
import { WaitingCalls } from "../test/waiting-calls";
import type { UpdateCalls } from "./model";

type Method = keyof UpdateCalls;

export class FakeUpdates extends WaitingCalls<Method> implements UpdateCalls {
  GetStatus = () => this.call<UpdateStatus>("GetStatus", []);
  CheckForUpdates = () => this.call<UpdateCheckResult>("CheckForUpdates", []);
  CheckInBackground = () => this.call<void>("CheckInBackground", []);
  DownloadUpdate = () => this.call<UpdateStatus>("DownloadUpdate", []);
  RestartToUpdate = () => this.call<void>("RestartToUpdate", []);
  SetChannel = (channel: string) => this.call<UpdateStatus>("SetChannel", [channel]);
}

const updateDialog = (extra: Partial<UpdateDialog>): UpdateDialog => ({
  kind: "update",
  open: false,
  title: "What’s new in Wintrope Launcher 1.3.0",
  description: "Review this Launcher release, then update when you’re ready.",
  ...extra,
});

const base: UpdateStatus = {
  channel: "stable",
  availableChannels: ["stable", "beta", "alpha"],
  canChangeChannel: true,
  enabled: true,
  currentVersion: "1.2.0",
  phase: "idle",
  message: "Wintrope Launcher checks periodically for new Launcher releases.",
  dialog: { kind: "", open: false, title: "", description: "" },
};

export const updateStatuses = {
  idle: base,
  available: {
    ...base,
    latestVersion: "1.3.0",
    releaseNotes: "## 1.3.0\n\n- Faster start\n\n| a | b |\n|---|---|\n| 1 | 2 |",
    phase: "available",
    message: "A new Launcher release is available.",
    notice: { title: "Wintrope Launcher 1.3.0 is available", message: "A new Launcher release is available." },
    dialog: updateDialog({
      primaryAction: { kind: "download", label: "Update", enabled: true },
      secondaryAction: { kind: "close", label: "Cancel", enabled: true },
    }),
  },
  downloading: {
    ...base,
    canChangeChannel: false,
    latestVersion: "1.3.0",
    phase: "downloading",
    message: "Downloading the Launcher release…",
    progress: 40,
    progressKnown: true,
    notice: { title: "Updating Wintrope Launcher to 1.3.0", message: "Downloading the Launcher release…" },
    dialog: updateDialog({
      feedback: { kind: "working", message: "Downloading the Launcher release…", progress: 40, progressKnown: true },
      secondaryAction: { kind: "close", label: "Close", enabled: true },
    }),
  },
  ready: {
    ...base,
    canChangeChannel: false,
    latestVersion: "1.3.0",
    phase: "ready",
    message: "The update is ready. Restart Wintrope Launcher to apply it.",
    progress: 100,
    progressKnown: true,
    notice: { title: "Wintrope Launcher 1.3.0 is ready to install", message: "The update is ready." },
    dialog: updateDialog({
      feedback: { kind: "success", message: "The update is ready. Restart Wintrope Launcher to apply it." },
      primaryAction: { kind: "restart", label: "Restart to update", enabled: true },
      secondaryAction: { kind: "close", label: "Later", enabled: true },
    }),
  },
  restarting: {
    ...base,
    canChangeChannel: false,
    latestVersion: "1.3.0",
    phase: "restarting",
    message: "Restarting Wintrope Launcher…",
    notice: { title: "Restarting Wintrope Launcher…", message: "Restarting Wintrope Launcher…" },
    dialog: updateDialog({
      feedback: { kind: "working", message: "Restarting Wintrope Launcher…" },
      secondaryAction: { kind: "close", label: "Close", enabled: false },
    }),
  },
} satisfies Record<string, UpdateStatus>;
