// The launcher's own update as the interface holds it: the last status of
// the update service, whether the update dialog is open, the last failure of
// an update action and where it shows, and the messages of the last check.
// The launcher decides what the dialog says; this model only draws it and
// sends the user's choices back.

import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";
import type { UpdateCheckResult, UpdateStatus } from "../bridge/generated";
import { IntervalPoll, onWindowAttention } from "../lib/poll";
import type { LauncherChannelModel, LauncherChannelState } from "../local/launcher-channel";
import type { CheckPlace, FrameImageUpdate } from "../shell/local-frame";
import { checkForUpdates } from "../shell/update-check";

export const updateModelTexts = {
  downloadFailed: "Could not download the Launcher update. Try again.",
  restartFailed: "Could not restart Launcher to update. Try again.",
  channelFailed: "Could not switch Launcher’s release channel. Try again.",
  refreshFailed: "Refreshing the update’s status didn’t complete. Try again.",
};

// What the model calls of UpdateService.
export interface UpdateCalls {
  GetStatus(): Promise<UpdateStatus>;
  CheckForUpdates(): Promise<UpdateCheckResult>;
  CheckInBackground(): Promise<void>;
  DownloadUpdate(): Promise<UpdateStatus>;
  RestartToUpdate(): Promise<void>;
  SetChannel(channel: string): Promise<UpdateStatus>;
}

export type UpdatePlace = "dialog" | "channel" | "footer";

export interface UpdateFailure extends FailureMessage {
  place: UpdatePlace;
  // It came as field errors.
  fieldErrors: boolean;
}

// The messages of the last check the dialog started.
export interface CheckMessages {
  place: CheckPlace;
  failures: FailureMessage[];
  message: string | null;
}

export interface UpdateSnapshot {
  // None before the first answer.
  status: UpdateStatus | null;
  open: boolean;
  failure: UpdateFailure | null;
  // An update action runs.
  working: boolean;
  // A check runs.
  checking: boolean;
  checkMessages: CheckMessages | null;
  // The notice was dismissed in this run.
  dismissed: boolean;
  // For the controls.
  busy: boolean;
}

export interface UpdateModelOptions {
  service: UpdateCalls;
  // The server image's half of a check the dialog starts.
  checkImage: (place: CheckPlace) => Promise<FrameImageUpdate>;
  // The window gained focus; the returned function stops listening.
  onFocus?: (fn: () => void) => () => void;
  statusIntervalMs?: number;
}

type Fields = Omit<UpdateSnapshot, "busy">;

export class UpdateModel {
  private fields: Fields = {
    status: null,
    open: false,
    failure: null,
    working: false,
    checking: false,
    checkMessages: null,
    dismissed: false,
  };
  private snapshot: UpdateSnapshot;
  private channelState: LauncherChannelState | null = null;
  private readonly listeners = new Set<() => void>();
  private readonly poll: IntervalPoll;
  private stopFocus: (() => void) | null = null;
  private readonly service: UpdateCalls;
  private readonly checkImage: (place: CheckPlace) => Promise<FrameImageUpdate>;
  private readonly onFocus: (fn: () => void) => () => void;

  // What the Advanced page's "Launcher" field reads.
  readonly channel: LauncherChannelModel;

  constructor(options: UpdateModelOptions) {
    this.service = options.service;
    this.checkImage = options.checkImage;
    this.onFocus = options.onFocus ?? ((fn) => onWindowAttention(fn, { focus: true }));
    this.poll = new IntervalPoll(() => this.readStatus(), options.statusIntervalMs ?? 2000);
    this.snapshot = this.makeSnapshot();
    this.channel = {
      subscribe: (fn) => this.subscribe(fn),
      getSnapshot: () => this.channelState,
      setChannel: (channel) => void this.setChannel(channel),
    };
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): UpdateSnapshot => this.snapshot;

  start(): void {
    this.poll.start();
    this.stopFocus ??= this.onFocus(() => {
      this.service.CheckInBackground().catch(() => undefined);
    });
  }

  stop(): void {
    this.poll.stop();
    this.stopFocus?.();
    this.stopFocus = null;
  }

  openDialog(): void {
    this.set({ open: true });
  }

  // Not while the launcher restarts into the update.
  closeDialog(): void {
    if (this.fields.status?.phase === "restarting") return;
    this.set({ open: false });
  }

  dismissNotice(): void {
    this.set({ dismissed: true });
  }

  download(): Promise<void> {
    return this.runAction("dialog", updateModelTexts.downloadFailed, () => this.service.DownloadUpdate(), true);
  }

  restart(): Promise<void> {
    return this.runAction("dialog", updateModelTexts.restartFailed, () => this.service.RestartToUpdate(), true);
  }

  setChannel(channel: string): Promise<void> {
    return this.runAction("channel", updateModelTexts.channelFailed, () => this.service.SetChannel(channel), false);
  }

  // The launcher's half of a check, for the footer's check: the shared guard
  // holds while it runs, and a result that asks to reveal the notice brings
  // a dismissed notice back.
  launcherCheck = async (): Promise<{ outcome: string }> => {
    const started = !this.guarded();
    if (started) this.set({ checking: true });
    try {
      return await this.checkLauncher();
    } finally {
      if (started) this.set({ checking: false });
    }
  };

  // The check of the dialog's "check" action: the launcher's and the image's
  // side by side, their messages shown in the dialog.
  async check(place: CheckPlace): Promise<void> {
    if (this.guarded()) return;
    this.set({ checking: true, failure: null, checkMessages: null });
    const launcher = this.fields.status?.enabled ? () => this.checkLauncher() : undefined;
    try {
      const result = await checkForUpdates(place, this.checkImage, launcher);
      this.set({ checkMessages: { place, failures: result.failures, message: result.message } });
    } finally {
      this.set({ checking: false });
    }
  }

  // A press of one of the dialog's actions.
  press(kind: string): void {
    switch (kind) {
      case "close":
        this.closeDialog();
        return;
      case "check":
        void this.check("dialog");
        return;
      case "download":
        void this.download();
        return;
      case "restart":
        void this.restart();
        return;
    }
  }

  // A manual check's result opens the status's dialog; a failed one shows
  // its failure where the check was asked instead.
  private async checkLauncher(): Promise<{ outcome: string }> {
    try {
      const result = await this.service.CheckForUpdates();
      this.set({
        status: result.status,
        dismissed: result.revealNotice ? false : this.fields.dismissed,
        open: result.outcome !== "failed" && result.dialog.open ? true : this.fields.open,
      });
      return result;
    } finally {
      void this.readStatus().catch(() => undefined);
    }
  }

  private guarded(): boolean {
    return this.fields.working || this.fields.checking;
  }

  private async runAction(place: UpdatePlace, failureText: string, call: () => Promise<unknown>, opens: boolean): Promise<void> {
    if (this.guarded()) return;
    this.set({ working: true, failure: null, checkMessages: null, open: opens ? true : this.fields.open });
    try {
      await call();
    } catch (err) {
      this.set({ failure: { place, ...failureMessage(err, failureText), fieldErrors: fieldErrors(err).length > 0 } });
      await this.readStatus().catch(() => undefined);
      this.set({ working: false });
      return;
    }
    try {
      await this.readStatus();
    } catch {
      this.set({ failure: { place, message: updateModelTexts.refreshFailed, fieldErrors: false } });
    }
    this.set({ working: false });
  }

  private async readStatus(): Promise<void> {
    const status = await this.service.GetStatus();
    this.set({ status });
  }

  private set(change: Partial<Fields>): void {
    this.fields = { ...this.fields, ...change };
    this.snapshot = this.makeSnapshot();
    this.channelState = this.makeChannelState();
    for (const fn of this.listeners) fn();
  }

  private makeSnapshot(): UpdateSnapshot {
    const f = this.fields;
    const s = f.status;
    const busy = f.working || (s !== null && s.enabled && !s.canChangeChannel && s.phase !== "ready");
    return { ...f, busy };
  }

  private makeChannelState(): LauncherChannelState | null {
    const s = this.fields.status;
    if (s === null) return null;
    const failure = this.fields.failure?.place === "channel" ? this.fields.failure : undefined;
    const prev = this.channelState;
    const next: LauncherChannelState = {
      enabled: s.enabled,
      channel: s.channel,
      channels: s.availableChannels,
      canChange: s.canChangeChannel,
      busy: this.snapshot.busy,
      failure: failure ? { message: failure.message, details: failure.details, fieldErrors: failure.fieldErrors } : undefined,
    };
    // The same object while nothing the field reads has changed, as
    // useSyncExternalStore wants.
    if (prev && JSON.stringify(prev) === JSON.stringify(next)) return prev;
    return next;
  }
}
