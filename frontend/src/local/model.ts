import { failureMessage } from "../bridge/errors";
import type { DiskUsage } from "../bridge/generated";
import type { CheckPlace, LocalFrameModel } from "../shell/local-frame";
import { pageClock, windowSignals, type Clock, type PageSignals } from "./clock";
import { ImageUpdateCheck, type ImageCheckState } from "./image-updates";
import { updateOffer, type UpdateOffer } from "./offer";
import {
  operationTexts,
  setupStepProgress,
  setupSteps,
  startingActions,
  type LocalServices,
  type Maintenance,
  type OperationTexts,
  type Place,
} from "./operations";
import type { ActionRequest, ImageUpdate, Status } from "./records";

export const statusIntervalMs = 2000;
export const noticeMs = 30_000;
export const continuingText = "Continuing setup…";

export interface PendingConfirmation {
  action: Maintenance;
  preparedImageID: string;
  place: Place;
}

export interface LocalSnapshot {
  // The last status read; null before the first answer.
  status: Status | null;
  // The last status read failed.
  unreachable: boolean;
  // The answer of Remote; the launcher's window always reads false.
  remote: boolean;
  // The server-image channel chosen for downloads.
  channel: string;
  startOnLogin: boolean;
  // The interface's own progress text while one of its actions runs.
  actionProgress: string;
  failureText: string;
  errorText: string;
  notice: string;
  place: Place;
  pending: PendingConfirmation | null;
  advancedOpen: boolean;
  terminalOpen: boolean;
  busy: boolean;
  progressText: string;
  imageCheck: ImageCheckState;
  offer: UpdateOffer | null;
}

type Fields = Omit<LocalSnapshot, "busy" | "progressText" | "imageCheck" | "offer">;

export interface LocalModelOptions {
  services: LocalServices;
  clock?: Clock;
  signals?: PageSignals;
}

// "check" is the user's explicit check, which asks the launcher afresh
// instead of taking the answers it keeps while nothing seems to change.
type Origin = "poll" | "action" | "check";

// This computer's deployment as its screens see it: the status poll, one
// action at a time, the confirmations and the server-image update check.
// Read it through useSyncExternalStore.
export class LocalModel implements LocalFrameModel<Status, ImageUpdate> {
  private readonly services: LocalServices;
  private readonly clock: Clock;
  private readonly signals: PageSignals;
  private readonly imageCheck: ImageUpdateCheck;
  private readonly listeners = new Set<() => void>();
  private fields: Fields = {
    status: null,
    unreachable: false,
    remote: false,
    channel: "",
    startOnLogin: true,
    actionProgress: "",
    failureText: "",
    errorText: "",
    notice: "",
    place: "main",
    pending: null,
    advancedOpen: false,
    terminalOpen: false,
  };
  private snapshot: LocalSnapshot;
  private publishing = false;
  private dirty = false;

  // Status reads: in flight, asked and applied (an older answer than one
  // applied is dropped).
  private reading = 0;
  private asked = 0;
  private applied = 0;
  private startOnLoginTaken = false;
  private running = false;
  private noticeTimer: unknown;

  // Each start begins a life; answers of an earlier one are dropped.
  private life = 0;
  private started = false;
  private remoteCall: Promise<void> | null = null;
  private pollTimer: unknown;
  private unlisten: (() => void)[] = [];

  constructor({ services, clock = pageClock, signals = windowSignals }: LocalModelOptions) {
    this.services = services;
    this.clock = clock;
    this.signals = signals;
    this.imageCheck = new ImageUpdateCheck(() => this.services.CheckForUpdates(), clock, () => this.publish());
    this.snapshot = this.build();
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): LocalSnapshot => this.snapshot;

  // Calls Remote once in the model's lifetime, then reads the status, and
  // from then on every 2 s, on focus and when the page becomes visible.
  start(): void {
    if (this.started) return;
    this.started = true;
    const life = ++this.life;
    this.remoteCall ??= this.services.Remote().then(
      (remote) => this.set({ remote: remote === true }),
      () => undefined,
    );
    void this.remoteCall.then(() => {
      if (life !== this.life) return;
      void this.readStatus("poll");
      this.pollTimer = this.clock.setInterval(() => void this.readStatus("poll"), statusIntervalMs);
    });
    this.unlisten = [
      this.signals.onFocus(() => {
        void this.readStatus("poll");
        this.imageCheck.focus();
      }),
      this.signals.onVisible(() => void this.readStatus("poll")),
    ];
    this.publish();
  }

  stop(): void {
    if (!this.started) return;
    this.started = false;
    this.life++;
    this.clock.clearInterval(this.pollTimer);
    for (const off of this.unlisten) off();
    this.unlisten = [];
    this.imageCheck.stop();
  }

  // --- choices

  setChannel(channel: string): void {
    this.set({ channel });
  }

  setStartOnLogin(startOnLogin: boolean): void {
    this.set({ startOnLogin });
  }

  // Opening the Advanced page reads the status.
  setAdvancedOpen(advancedOpen: boolean): void {
    const opening = advancedOpen && !this.fields.advancedOpen;
    this.set({ advancedOpen });
    if (opening) void this.readStatus("action");
  }

  setTerminalOpen(terminalOpen: boolean): void {
    this.set({ terminalOpen });
  }

  // --- the operations

  startWintrope(): Promise<void> {
    return this.run(operationTexts.start, "main", (execute) => execute(request("start")));
  }

  open(): Promise<void> {
    return this.run(operationTexts.open, "main", () => this.services.Open());
  }

  startAndOpen(): Promise<void> {
    const id = this.fields.status?.prepared?.imageID ?? "";
    return this.run(operationTexts.startAndOpen, "main", async (execute) => {
      await execute(request("apply", { preparedImageID: id }));
      await this.services.Open();
    });
  }

  install(): Promise<void> {
    const channel = this.fields.channel;
    return this.run(operationTexts.install, "main", (execute) => execute(request("download", { channel })));
  }

  // The Advanced page's download of the chosen channel.
  prepare(): Promise<void> {
    const channel = this.fields.channel;
    return this.run(operationTexts.prepare, "channels", (execute) => execute(request("download", { channel })));
  }

  downloadUpdate(): Promise<void> {
    const channel = this.snapshot.offer?.channel ?? "";
    return this.run(operationTexts.downloadUpdate, "updates", (execute) => execute(request("download", { channel })));
  }

  openFiles(): Promise<void> {
    return this.run(operationTexts.openFiles, "files", () => this.services.OpenFiles());
  }

  installDocker(): Promise<void> {
    return this.run(operationTexts.installDocker, "main", () => this.services.InstallDocker());
  }

  setupStep(step: string): Promise<void> {
    const startOnLogin = this.fields.startOnLogin;
    return this.run(
      operationTexts.setupStep,
      "main",
      () => this.services.Setup({ action: step, startOnLogin }),
      setupStepProgress(step),
    );
  }

  setupHelp(topic: "virtualization" | "requirements"): Promise<void> {
    const texts = topic === "virtualization" ? operationTexts.virtualizationHelp : operationTexts.requirementsHelp;
    return this.run(texts, "main", () => this.services.SetupHelp(topic));
  }

  startDocker(): Promise<void> {
    return this.run(operationTexts.startDocker, "main", () => this.services.StartDocker());
  }

  // A status read as an action: its failure marks the status unreachable.
  checkSetup(): Promise<void> {
    return this.run(operationTexts.checkSetup, "main", () => this.readStatus("check"), undefined, false);
  }

  // The operation of the view's primary action. "support" has none: the
  // screens show the support report control.
  runPrimary(): Promise<void> {
    const action = this.fields.status?.view.primaryAction ?? "";
    switch (action) {
      case "start":
        return this.startWintrope();
      case "open":
        return this.open();
      case "start_and_open":
        return this.startAndOpen();
      case "repair":
        return this.maintain("repair");
      case "install":
        return this.install();
      case "install_docker":
        return this.installDocker();
      case "virtualization_help":
        return this.setupHelp("virtualization");
      case "requirements_help":
        return this.setupHelp("requirements");
      case "start_docker":
        return this.startDocker();
      case "support":
        return Promise.resolve();
    }
    const step = setupSteps[action];
    return step !== undefined ? this.setupStep(step) : this.checkSetup();
  }

  // --- maintenance and its confirmation

  // Apply and repair run at once when nothing runs that they would stop;
  // otherwise, and always for revert and stop, they wait for confirmation.
  maintain(action: Maintenance, place: Place = "main"): Promise<void> {
    const status = this.fields.status;
    if (this.running || status === null) return Promise.resolve();
    const preparedImageID = status.prepared?.imageID ?? "";
    if ((action === "apply" || action === "repair") && !status.view.canStop) {
      return this.runMaintenance(action, preparedImageID, place, false);
    }
    this.set({ pending: { action, preparedImageID, place } });
    return Promise.resolve();
  }

  confirm(): Promise<void> {
    const pending = this.fields.pending;
    if (pending === null) return Promise.resolve();
    this.set({ pending: null });
    return this.runMaintenance(pending.action, pending.preparedImageID, pending.place, true);
  }

  cancelConfirmation(): void {
    this.set({ pending: null });
  }

  // The update dialog's apply: confirmed by the dialog itself.
  applyUpdate(): Promise<void> {
    return this.runMaintenance("apply", this.fields.status?.prepared?.imageID ?? "", "main", true);
  }

  private runMaintenance(action: Maintenance, preparedImageID: string, place: Place, confirmed: boolean): Promise<void> {
    switch (action) {
      case "apply":
        return this.run(operationTexts.apply, place, (execute) =>
          execute(request("apply", { preparedImageID, confirmInterruption: confirmed })),
        );
      case "repair":
        return this.run(operationTexts.repair, place, (execute) =>
          execute(request("repair", { confirmInterruption: confirmed })),
        );
      case "revert":
        return this.run(operationTexts.revert, "main", (execute) =>
          execute(request("revert", { confirmInterruption: true })),
        );
      case "stop":
        return this.run(operationTexts.stop, "main", (execute) =>
          execute(request("stop", { confirmInterruption: true })),
        );
    }
  }

  // --- update check and support report

  // The footer's and the dialog's check: they show its failure.
  checkImageUpdate(_place: CheckPlace): Promise<ImageUpdate> {
    return this.imageCheck.ask();
  }

  // Collects the support report with the error text shown; the screen asks
  // for a status read once it is collected.
  supportReport(): Promise<string> {
    return this.services.SupportReport(this.fields.errorText);
  }

  // The Advanced page's measurement of Wintrope's disk use.
  diskUsage(): Promise<DiskUsage> {
    return this.services.DiskUsage();
  }

  refresh(): Promise<void> {
    return this.readStatus("action");
  }

  // --- the action runner

  private async run(
    texts: OperationTexts,
    place: Place,
    work: (execute: (r: ActionRequest) => Promise<void>) => Promise<unknown>,
    progress: string = texts.progress,
    reread = true,
  ): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.clock.clearTimeout(this.noticeTimer);
    this.set({ actionProgress: progress, errorText: "", notice: "", failureText: texts.failure, place });
    let failedAction: string | undefined;
    const execute = async (r: ActionRequest) => {
      try {
        await this.services.Execute(r);
      } catch (err) {
        failedAction = r.action;
        throw err;
      }
    };
    try {
      await work(execute);
      if (texts.notice) this.setNotice(texts.notice);
    } catch (err) {
      if (failedAction !== undefined && startingActions.has(failedAction) && (place === "main" || place === "updates")) {
        // The status reports this failure as its last failure.
        this.set({ failureText: "", errorText: "" });
      } else {
        const m = failureMessage(err, texts.failure);
        this.set({ failureText: m.message, errorText: m.details ?? m.message });
      }
    }
    if (reread) await this.readStatus("action");
    this.running = false;
    this.set({ actionProgress: "", ...(place === "channels" ? { advancedOpen: true } : {}) });
  }

  private setNotice(notice: string): void {
    this.set({ notice });
    this.noticeTimer = this.clock.setTimeout(() => this.set({ notice: "" }), noticeMs);
  }

  // --- the status

  private async readStatus(origin: Origin): Promise<void> {
    if (origin === "poll" && this.reading > 0) return;
    const life = this.life;
    const n = ++this.asked;
    this.reading++;
    let status: Status | undefined;
    try {
      status = await (origin === "check" ? this.services.CheckStatus() : this.services.Status());
    } catch {
      status = undefined;
    } finally {
      this.reading--;
    }
    if (life !== this.life || n < this.applied) return;
    this.applied = n;
    if (status === undefined) {
      this.set({ unreachable: true });
      return;
    }
    const next: Partial<Fields> = { status, unreachable: false, channel: settleChannel(this.fields.channel, status) };
    if (!this.startOnLoginTaken && status.setup) {
      this.startOnLoginTaken = true;
      next.startOnLogin = status.setup.startOnLogin;
    }
    this.set(next);
    // Only the poll's reads continue an automatic setup: the 2 s poll paces
    // the steps when one ends at once with the setup still automatic.
    if (origin === "poll") this.continueSetup();
  }

  private continueSetup(): void {
    const { status, errorText, unreachable } = this.fields;
    if (status?.setup?.automatic && !status.busy && !this.running && errorText === "" && !unreachable) {
      void this.setupStep("continue");
    }
  }

  // --- the snapshot

  private set(next: Partial<Fields>): void {
    this.fields = { ...this.fields, ...next };
    this.publish();
  }

  private publish(): void {
    if (this.publishing) {
      this.dirty = true;
      return;
    }
    this.publishing = true;
    try {
      do {
        this.dirty = false;
        if (this.started) this.syncImageCheck();
      } while (this.dirty);
      this.snapshot = this.build();
    } finally {
      this.publishing = false;
    }
    for (const fn of this.listeners) fn();
  }

  private syncImageCheck(): void {
    const { status } = this.fields;
    const allowed =
      status !== null &&
      status.dockerReady &&
      !this.isBusy() &&
      !status.setup?.active &&
      status.view.primaryAction !== "refresh";
    const installed = status?.installed;
    const image = installed
      ? [installed.imageID, installed.channel, installed.release?.reference ?? "", installed.release?.version ?? ""].join("\n")
      : "";
    this.imageCheck.sync(allowed, image);
  }

  private isBusy(): boolean {
    const { status, actionProgress, errorText } = this.fields;
    return actionProgress !== "" || (status?.busy ?? "") !== "" || (status?.setup?.automatic === true && errorText === "");
  }

  private build(): LocalSnapshot {
    const { status, actionProgress } = this.fields;
    const imageCheck = this.imageCheck.state;
    return {
      ...this.fields,
      busy: this.isBusy(),
      progressText: status?.busy || actionProgress || (status?.setup?.automatic ? continuingText : ""),
      imageCheck,
      offer: status === null ? null : updateOffer(status, imageCheck.result),
    };
  }
}

function request(action: string, more: Partial<ActionRequest> = {}): ActionRequest {
  return { action, channel: "", preparedImageID: "", confirmInterruption: false, ...more };
}

// The chosen channel stays while the status offers it, else becomes the
// update channel, else the default one.
export function settleChannel(chosen: string, status: Status): string {
  const offered = (name: string) => status.channels.some((c) => c.name === name);
  if (chosen !== "" && offered(chosen)) return chosen;
  if (offered(status.updateChannel)) return status.updateChannel;
  return status.defaultChannel;
}
