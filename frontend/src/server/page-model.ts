import { failureMessage, fieldErrors, messageOf, type FailureMessage } from "../bridge/errors";
import { ChainedPoll } from "../lib/poll";
import type { RemoteServerCalls, SavedConnection, ServerUpdate, SetupStatus, SignInSecrets } from "./service";

export const pageTexts = {
  loading: "Loading your server…",
  loadFailed: "Could not load your server connection. Try again.",
  tryAgain: "Try again",
  refreshFailed: "Launcher couldn’t refresh your server’s status. It tries again in a moment.",
  signInFailed: "Could not sign in to your server. Try again.",
};

export const actionTexts = {
  connect: "Could not connect to your server. Try again.",
  disconnect: "Could not disconnect. Try again.",
  open: "Could not open Wintrope. Try again.",
  trust: "Could not trust your server’s new identity. Try again.",
  update: "Could not start the update. Try again.",
  revert: "Could not start reverting. Try again.",
  repair: "Could not start the repair. Try again.",
  channel: "Could not switch the release channel. Try again.",
  setup: "Could not start setup. Try again.",
  details: "Could not refresh the details. Try again.",
  saveKey: "Could not save the SSH key. Try again.",
  forget: "Could not forget the server. Try again.",
};

export type Place = "wintrope" | "setup" | "identity" | "repair" | "channel" | "details" | "done" | "key";
export type ServerPage = "removed" | "form" | "home" | "progress";
export type Terminal = "none" | "wintrope" | "server";
export type SecretName = "password" | "passphrase" | "sudoPassword";
const secretNames: readonly string[] = ["password", "passphrase", "sudoPassword"];

// Which page the server shows for its status.
export function choosePage(status: Pick<SetupStatus, "state" | "installed" | "unconfirmed">, editing: boolean): ServerPage {
  if (status.state === "removed") return "removed";
  if (editing || status.state === "idle" || status.unconfirmed) return "form";
  if (status.state === "ready" || (status.state === "failed" && status.installed)) return "home";
  return "progress";
}

// How a failed action goes on: a sign-in prompt, the connection form with a
// refused key, or a failure at the action's place.
export type FailureRoute = { kind: "secrets"; fields: Partial<Record<SecretName, string>> } | { kind: "key" } | { kind: "place" };

export function routeActionFailure(err: unknown): FailureRoute {
  const entries = fieldErrors(err);
  if (entries.length === 0) return { kind: "place" };
  if (entries.every((e) => e.field !== undefined && secretNames.includes(e.field))) {
    const fields: Partial<Record<SecretName, string>> = {};
    for (const e of entries) {
      const f = e.field as SecretName;
      fields[f] = fields[f] ? `${fields[f]} ${e.message}` : e.message;
    }
    return { kind: "secrets", fields };
  }
  if (entries.every((e) => e.field === "privateKey")) return { kind: "key" };
  return { kind: "place" };
}

// The retry of a failed status by its action, with its failure text.
export function retryAction(status: Pick<SetupStatus, "action" | "channel">, s: Pick<RemoteServerCalls, "SwitchChannel" | "Repair" | "Update" | "Revert" | "StartSetup">) {
  switch (status.action) {
    case "switch":
      return { call: (id: string) => s.SwitchChannel(id, status.channel), text: actionTexts.channel };
    case "repair":
      return { call: (id: string) => s.Repair(id), text: actionTexts.repair };
    case "update":
      return { call: (id: string) => s.Update(id), text: actionTexts.update };
    case "revert":
      return { call: (id: string) => s.Revert(id), text: actionTexts.revert };
    default:
      return { call: (id: string) => s.StartSetup(id), text: actionTexts.setup };
  }
}

export interface SignInPrompt {
  fields: SecretName[];
  errors: Partial<Record<SecretName, string>>;
  signingIn: boolean;
  failure: FailureMessage | null;
}

export interface PageSnapshot {
  connection: SavedConnection | null;
  loadFailure: FailureMessage | null;
  status: SetupStatus | null;
  unreachable: boolean;
  editing: boolean;
  advancedOpen: boolean;
  terminal: Terminal;
  busy: boolean;
  place: Place | null;
  failure: FailureMessage | null;
  homeButton: "open" | "connection" | null;
  refusedKey: unknown;
  signIn: SignInPrompt | null;
  update: ServerUpdate | null;
  savedKeyPath: string;
}

export type PageCalls = RemoteServerCalls;

const sixHours = 21_600_000;

// The one server the interface shows: its draft, its polled status and its
// actions, one at a time.
export class ServerPageModel {
  private snapshot: PageSnapshot = {
    connection: null,
    loadFailure: null,
    status: null,
    unreachable: false,
    editing: false,
    advancedOpen: false,
    terminal: "none",
    busy: false,
    place: null,
    failure: null,
    homeButton: null,
    refusedKey: null,
    signIn: null,
    update: null,
    savedKeyPath: "",
  };
  private readonly listeners = new Set<() => void>();
  private readonly poll: ChainedPoll;
  private generation = 0;
  private started = false;
  private afterSignIn: (() => Promise<void>) | null = null;
  private updateTimer: ReturnType<typeof setInterval> | null = null;
  private updateKey = "";

  constructor(
    private readonly service: PageCalls,
    options: { editing?: boolean } = {},
  ) {
    this.poll = new ChainedPoll(() => this.read(), 2000);
    this.snapshot.editing = options.editing ?? false;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): PageSnapshot => this.snapshot;

  get id(): string {
    return this.snapshot.connection?.id ?? "";
  }

  get page(): ServerPage | null {
    const s = this.snapshot;
    return s.status ? choosePage(s.status, s.editing) : null;
  }

  start(): void {
    if (this.started) return;
    this.started = true;
    void this.load();
  }

  stop(): void {
    this.started = false;
    this.generation++;
    this.poll.stop();
    this.stopUpdateChecks();
  }

  async load(): Promise<void> {
    const generation = this.generation;
    this.set({ loadFailure: null });
    try {
      const connection = await this.service.Draft();
      if (generation !== this.generation) return;
      this.set({ connection });
      this.poll.start();
    } catch (err) {
      if (generation === this.generation) this.set({ loadFailure: failureMessage(err, pageTexts.loadFailed) });
    }
  }

  setEditing(editing: boolean): void {
    this.set({ editing, refusedKey: editing ? this.snapshot.refusedKey : null });
  }

  setAdvancedOpen(open: boolean): void {
    this.set({ advancedOpen: open });
  }

  setTerminal(terminal: Terminal): void {
    this.set({ terminal });
  }

  // The connection form started setup (or the wizard registered a new
  // server): the draft and status are read again and the form closes.
  async setupStarted(): Promise<void> {
    try {
      const [connection, status] = await Promise.all([this.service.Draft(), this.service.SetupStatus(this.id)]);
      this.set({ connection, status, editing: false, refusedKey: null, unreachable: false, failure: null, place: null });
    } catch (err) {
      this.set({ place: "setup", failure: { message: pageTexts.refreshFailed, details: messageOf(err) } });
      this.closeFormOnNextPoll = true;
    }
    this.poll.refresh();
  }

  private closeFormOnNextPoll = false;

  // Runs one action: its failure shows at its place, a failure that asks for
  // secrets opens the sign-in prompt and repeats the action once they are
  // given, and a refused key opens the connection form.
  async run(place: Place, failureText: string, action: () => Promise<void>, homeButton: "open" | "connection" | null = null): Promise<boolean> {
    if (this.snapshot.busy) return false;
    const generation = this.generation;
    this.set({ busy: true, place, failure: null, homeButton });
    try {
      await action();
    } catch (err) {
      if (generation !== this.generation) return false;
      const route = routeActionFailure(err);
      this.set({ busy: false, homeButton: null });
      if (route.kind === "secrets") {
        this.askSecrets(Object.keys(route.fields) as SecretName[], route.fields, () =>
          this.run(place, failureText, action, homeButton).then(() => undefined),
        );
        return false;
      }
      if (route.kind === "key") {
        this.set({ editing: true, refusedKey: err, place: null });
        return false;
      }
      await this.readStatus().catch(() => undefined);
      this.set({ place, failure: failureMessage(err, failureText) });
      return false;
    }
    if (generation !== this.generation) return false;
    this.set({ busy: false, homeButton: null });
    try {
      await this.readStatus();
    } catch (err) {
      this.set({ place, failure: { message: pageTexts.refreshFailed, details: messageOf(err) } });
      this.refreshPending = true;
    }
    return true;
  }

  private refreshPending = false;

  connect(place: Place): Promise<boolean> {
    return this.run(place, actionTexts.connect, () => this.service.Connect(this.id), "connection");
  }

  disconnect(place: Place): Promise<boolean> {
    return this.run(place, actionTexts.disconnect, () => this.service.Disconnect(this.id), "connection");
  }

  open(place: Place): Promise<boolean> {
    return this.run(
      place,
      actionTexts.open,
      async () => {
        if (!this.snapshot.status?.connected) {
          await this.service.Connect(this.id);
          await this.readStatus().catch(() => undefined);
        }
        await this.service.Open(this.id);
      },
      "open",
    );
  }

  retry(place: Place): Promise<boolean> {
    const status = this.snapshot.status;
    if (!status) return Promise.resolve(false);
    const r = retryAction(status, this.service);
    return this.run(place, r.text, () => r.call(this.id).then(() => undefined));
  }

  // Trusts the changed key, then retries a setup that failed before
  // Wintrope was installed, or connects.
  trustHostKey(fingerprint: string): Promise<boolean> {
    const status = this.snapshot.status;
    return this.run("identity", actionTexts.trust, async () => {
      await this.service.TrustHostKey(this.id, fingerprint);
      if (status && status.state === "failed" && !status.installed) await retryAction(status, this.service).call(this.id);
      else await this.service.Connect(this.id);
    });
  }

  update(place: Place): Promise<boolean> {
    return this.run(place, actionTexts.update, () => this.service.Update(this.id));
  }

  revert(place: Place): Promise<boolean> {
    return this.run(place, actionTexts.revert, () => this.service.Revert(this.id));
  }

  repair(): Promise<boolean> {
    return this.run("repair", actionTexts.repair, () => this.service.Repair(this.id));
  }

  async switchChannel(channel: string): Promise<boolean> {
    const ok = await this.run("channel", actionTexts.channel, () => this.service.SwitchChannel(this.id, channel));
    if (ok) this.set({ advancedOpen: false });
    return ok;
  }

  refreshDetails(): Promise<boolean> {
    return this.run("details", actionTexts.details, async () => {
      const status = await this.service.RefreshDetails(this.id);
      this.set({ status });
    });
  }

  // Saves of the key begun, so that a draft read before one ends is not
  // taken for its outcome.
  private keySaves = 0;

  saveKey(): Promise<boolean> {
    this.keySaves++;
    return this.run("key", actionTexts.saveKey, async () => {
      const path = await this.service.SaveSSHKey(this.id);
      this.set({ savedKeyPath: path });
    });
  }

  // "Done" on the removed page: the launcher forgets the server.
  forget(onForgotten: () => void): Promise<boolean> {
    return this.run("done", actionTexts.forget, async () => {
      await this.service.Forget(this.id);
      onForgotten();
    });
  }

  // Asks for the secrets the launcher no longer holds, then runs next.
  async withSignIn(next: () => Promise<void> | void): Promise<void> {
    let needed: string[] = [];
    try {
      needed = (await this.service.NeededSecrets(this.id)) ?? [];
    } catch {
      needed = [];
    }
    const fields = needed.filter((n): n is SecretName => secretNames.includes(n));
    if (fields.length === 0) {
      await next();
      return;
    }
    this.askSecrets(fields, {}, async () => {
      await next();
    });
  }

  async provideSecrets(secrets: SignInSecrets): Promise<void> {
    const prompt = this.snapshot.signIn;
    if (!prompt || prompt.signingIn) return;
    this.set({ signIn: { ...prompt, signingIn: true, failure: null, errors: {} } });
    try {
      await this.service.ProvideSecrets(this.id, secrets);
    } catch (err) {
      const errors: Partial<Record<SecretName, string>> = {};
      const rest: string[] = [];
      for (const e of fieldErrors(err)) {
        if (e.field && (prompt.fields as string[]).includes(e.field)) errors[e.field as SecretName] = e.message;
        else rest.push(e.message);
      }
      const failure =
        Object.keys(errors).length === 0 && rest.length === 0 ? failureMessage(err, pageTexts.signInFailed) : rest.length ? { message: rest.join(" ") } : null;
      this.set({ signIn: { ...prompt, signingIn: false, errors, failure } });
      return;
    }
    const then = this.afterSignIn;
    this.afterSignIn = null;
    this.set({ signIn: null });
    await then?.();
  }

  cancelSignIn(): void {
    if (this.snapshot.signIn?.signingIn) return;
    this.afterSignIn = null;
    this.set({ signIn: null });
  }

  // Opens a terminal; when the launcher no longer holds a secret it needs,
  // the page asks for it and opens the terminal again.
  openTerminal<T extends Promise<string>>(kind: Exclude<Terminal, "none">, open: () => T): T {
    const call = open();
    call.catch((err: unknown) => {
      const route = routeActionFailure(err);
      if (route.kind !== "secrets" || this.snapshot.terminal !== kind) return;
      this.set({ terminal: "none" });
      this.askSecrets(Object.keys(route.fields) as SecretName[], route.fields, async () => this.set({ terminal: kind }));
    });
    return call;
  }

  // A failure of a step the page runs itself (the removal dialog): when it
  // asks for secrets, the prompt asks for them and then runs again; true
  // when it did.
  askForSecrets(err: unknown, again: () => void): boolean {
    const route = routeActionFailure(err);
    if (route.kind !== "secrets") return false;
    this.askSecrets(Object.keys(route.fields) as SecretName[], route.fields, async () => again());
    return true;
  }

  private askSecrets(fields: SecretName[], errors: Partial<Record<SecretName, string>>, then: () => Promise<void>): void {
    this.afterSignIn = then;
    this.set({ signIn: { fields, errors, signingIn: false, failure: null } });
  }

  // Reads the status again; a failure waits for the next poll.
  async reread(): Promise<void> {
    await this.readStatus().catch(() => undefined);
  }

  private async readStatus(): Promise<void> {
    const id = this.id;
    const status = await this.service.SetupStatus(id);
    if (id === this.id) this.applyStatus(status);
  }

  private applyStatus(status: SetupStatus): void {
    const patch: Partial<PageSnapshot> = { status, unreachable: false };
    if (status.unconfirmed) patch.editing = true;
    this.set(patch);
    this.updateChecks(status);
  }

  // One poll: the status and, unless the form is open, the draft.
  private async read(): Promise<void> {
    const generation = this.generation;
    const id = this.id;
    const editing = this.snapshot.editing && !this.closeFormOnNextPoll;
    const keySaves = this.keySaves;
    try {
      const [status, draft] = await Promise.all([this.service.SetupStatus(id), editing ? null : this.service.Draft()]);
      if (generation !== this.generation) return;
      // A draft read after the last save knows best whether the key's file
      // still holds the key: the user may have moved or deleted it since.
      if (draft && draft.id === this.id) this.set(keySaves === this.keySaves ? { connection: draft, savedKeyPath: "" } : { connection: draft });
      if (this.closeFormOnNextPoll) {
        this.closeFormOnNextPoll = false;
        this.set({ editing: false });
      }
      if (this.refreshPending) {
        this.refreshPending = false;
        if (this.snapshot.failure?.message === pageTexts.refreshFailed) this.set({ failure: null, place: null });
      }
      this.applyStatus(status);
    } catch {
      if (generation === this.generation) this.set({ unreachable: true });
    }
  }

  // The server update check: at once and every six hours while Wintrope is
  // installed, anew when the running release changes.
  private updateChecks(status: SetupStatus): void {
    const key = status.installed && status.running?.reference ? `${this.id} ${status.running.reference}` : "";
    if (key === this.updateKey) return;
    this.stopUpdateChecks();
    this.updateKey = key;
    this.set({ update: null });
    if (!key) return;
    const check = () => {
      const generation = this.generation;
      this.service
        .CheckForUpdates(this.id)
        .then((update) => {
          if (generation === this.generation && key === this.updateKey) this.set({ update: update.available ? update : null });
        })
        .catch(() => undefined);
    };
    check();
    this.updateTimer = setInterval(check, sixHours);
  }

  private stopUpdateChecks(): void {
    if (this.updateTimer !== null) clearInterval(this.updateTimer);
    this.updateTimer = null;
    this.updateKey = "";
  }

  private set(patch: Partial<PageSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of this.listeners) l();
  }
}
