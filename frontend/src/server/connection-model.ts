import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";
import { isCancelled } from "../bridge/client";
import { noFormErrors, routeFailure, type FormErrors } from "../ui/form-errors";
import type { ConnectionRequest, InspectionResult, RemoteServerCalls, SavedConnection, SSHKey } from "./service";

export const connectionTexts = {
  saveFailed: "Could not save your server connection. Try again.",
  checkFailed: "Could not check your server. Try again.",
  keyFailed: "Could not create your SSH key. Try again.",
  setupFailed: "Could not start setup. Try again.",
  checkStartFailed: "Could not start the check. Try again.",
};

// The fields of the form in their order on the page, for the sign-in method
// and user; the check's errors show on these, the rest under the form.
export function shownFields(request: Pick<ConnectionRequest, "method" | "user">): string[] {
  const signIn = request.method === "password" ? ["password"] : ["privateKey", "passphrase"];
  return ["address", "port", "user", "method", ...signIn, ...(needsSudoField(request.user) ? ["sudoPassword"] : [])];
}

export function needsSudoField(user: string): boolean {
  return user.trim() !== "root";
}

// Which part of the check the form shows.
export type CheckView = "form" | "checking" | "host-key" | "attention" | "no-result" | "confirm";

export function checkView(checking: boolean, result: InspectionResult | null): CheckView {
  if (checking) return "checking";
  if (result === null) return "form";
  if (result.hostKey) return "host-key";
  if (!result.inspection) return "no-result";
  return result.inspection.ready ? "confirm" : "attention";
}

export interface ConnectionSnapshot {
  draft: SavedConnection;
  checking: boolean;
  result: InspectionResult | null;
  // The check's errors: by field on the form, the rest in one alert.
  errors: FormErrors;
  // Bumped when a failure should move the focus to its first field.
  focusRequest: number;
  saveFailure: FailureMessage | null;
  // The pasted or loaded key as the launcher read it; null when unread.
  key: SSHKey | null;
  describing: boolean;
  starting: boolean;
  startErrors: FormErrors;
}

export type ConnectionCalls = Pick<
  RemoteServerCalls,
  "SaveDraft" | "Register" | "Inspect" | "Cancel" | "GenerateSSHKey" | "DescribeSSHKey" | "StartSetup"
>;

export interface ConnectionOptions {
  service: ConnectionCalls;
  draft: SavedConnection;
  installed: boolean;
  // Runs once setup started (the page reads the draft and status again).
  onSetupStarted: (id: string) => Promise<void> | void;
}

// The connection form and the check that follows it. Secrets live only in
// this object's memory and in the calls the launcher asks for.
export class ConnectionModel {
  private snapshot: ConnectionSnapshot;
  private readonly listeners = new Set<() => void>();
  private generation = 0;
  private describeSequence = 0;
  // Saves run one after the other; edits made while one runs wait as one
  // pending draft, so the newest always goes last.
  private saving: Promise<void> | null = null;
  private pending: SavedConnection | null = null;
  private checkingId = "";
  private inFlight: { cancel(): void } | null = null;

  constructor(private readonly options: ConnectionOptions) {
    this.snapshot = {
      draft: options.draft,
      checking: false,
      result: null,
      errors: noFormErrors,
      focusRequest: 0,
      saveFailure: null,
      key: null,
      describing: false,
      starting: false,
      startErrors: noFormErrors,
    };
    if (options.draft.request.method !== "password" && options.draft.request.privateKey && !options.draft.publicKey) {
      void this.describe(options.draft.request.privateKey);
    }
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ConnectionSnapshot => this.snapshot;

  get view(): CheckView {
    return checkView(this.snapshot.checking, this.snapshot.result);
  }

  // The user changed fields of the request; their check errors go.
  edit(patch: Partial<ConnectionRequest>, cleared: readonly string[] = Object.keys(patch)): void {
    if (this.snapshot.checking) return;
    const draft = { ...this.snapshot.draft, request: { ...this.snapshot.draft.request, ...patch } };
    this.set({ draft, errors: clearFields(this.snapshot.errors, cleared) });
    this.save(draft);
  }

  setMethod(method: "key" | "password"): void {
    this.edit({ method }, ["method", "privateKey", "passphrase", "password"]);
  }

  // A pasted or chosen key: stored as text, then read by the launcher.
  setPrivateKey(text: string): void {
    this.edit({ privateKey: text });
    this.set({ key: null });
    void this.describe(text);
  }

  // Discards a pasted or loaded key.
  replaceKey(): void {
    this.describeSequence++;
    this.set({ key: null, describing: false });
    this.edit({ privateKey: "", passphrase: "" });
  }

  discardGeneratedKey(): void {
    const draft = {
      ...this.snapshot.draft,
      publicKey: "",
      request: { ...this.snapshot.draft.request, privateKey: "", passphrase: "" },
    };
    this.set({ draft, key: null });
    this.save(draft);
  }

  // Makes a new key; the dialog shows a failure (thrown) on its fields.
  async generateKey(passphrase: string, confirmPassphrase: string): Promise<void> {
    const pair = await this.options.service.GenerateSSHKey({ passphrase, confirmPassphrase });
    const draft = {
      ...this.snapshot.draft,
      publicKey: pair.publicKey,
      request: { ...this.snapshot.draft.request, method: "key", privateKey: pair.privateKey, passphrase },
    };
    this.set({ draft, key: null, errors: clearFields(this.snapshot.errors, ["privateKey", "passphrase"]) });
    this.save(draft);
  }

  // A key the server page reports as refused: shown on the private key.
  showRefusedKey(err: unknown): void {
    const message = fieldErrors(err)
      .map((e) => e.message)
      .join(" ");
    this.set({ errors: { fields: { privateKey: message }, alert: null }, focusRequest: this.snapshot.focusRequest + 1 });
  }

  // Saves, registers and inspects the connection ("Connect", "Check again").
  connect(): Promise<void> {
    return this.check("");
  }

  // Inspects again, confirming the host key shown.
  trustHostKey(fingerprint: string): Promise<void> {
    return this.check(fingerprint);
  }

  // Ends the check in flight; its answer is dropped.
  cancel(): void {
    if (!this.snapshot.checking) return;
    this.generation++;
    const id = this.checkingId || this.snapshot.draft.id;
    if (id) this.options.service.Cancel(id).catch(() => undefined);
    this.inFlight?.cancel();
    this.inFlight = null;
    this.set({ checking: false, result: null });
  }

  // Back to the form from a result.
  changeDetails(): void {
    this.generation++;
    this.set({ result: null, checking: false });
  }

  setDedicated(dedicated: boolean): void {
    const draft = { ...this.snapshot.draft, request: { ...this.snapshot.draft.request, dedicated } };
    this.set({ draft, startErrors: clearFields(this.snapshot.startErrors, ["dedicated"]) });
    this.save(draft);
  }

  async startSetup(): Promise<void> {
    const s = this.snapshot;
    if (s.starting || !s.draft.request.dedicated || !s.draft.id) return;
    this.set({ starting: true, startErrors: noFormErrors });
    try {
      await this.flush();
      await this.options.service.StartSetup(s.draft.id);
    } catch (err) {
      const fallback = this.options.installed ? connectionTexts.checkStartFailed : connectionTexts.setupFailed;
      this.set({ starting: false, startErrors: routeFailure(err, ["dedicated"], fallback) });
      return;
    }
    this.set({ starting: false });
    await this.options.onSetupStarted(s.draft.id);
  }

  // The form goes: a check in flight is cancelled and late answers dropped.
  leave(): void {
    this.cancel();
    this.generation++;
  }

  // Waits until every save made so far has run.
  async flush(): Promise<void> {
    while (this.saving) await this.saving;
  }

  private async check(fingerprint: string): Promise<void> {
    if (this.snapshot.checking) return;
    const generation = ++this.generation;
    this.set({ checking: true, errors: noFormErrors });
    const fromForm = this.snapshot.result === null;
    try {
      await this.flush();
      if (generation !== this.generation) return;
      const draft = this.snapshot.draft;
      const id = await this.options.service.Register(draft.id, draft.request);
      if (generation !== this.generation) return;
      this.checkingId = id;
      if (id !== draft.id) this.set({ draft: { ...this.snapshot.draft, id } });
      const inspect = this.options.service.Inspect(id, fingerprint);
      this.inFlight = inspect;
      const result = await inspect;
      if (generation !== this.generation) return;
      this.set({ checking: false, result });
    } catch (err) {
      if (generation !== this.generation || isCancelled(err)) return;
      const shown = shownFields(this.snapshot.draft.request);
      const errors = routeFailure(err, shown, connectionTexts.checkFailed);
      const onFields = Object.keys(errors.fields).length > 0;
      // Errors of the form's fields send the user back to them.
      this.set({
        checking: false,
        errors,
        result: fromForm || onFields ? null : this.snapshot.result,
        focusRequest: this.snapshot.focusRequest + 1,
      });
    } finally {
      if (generation === this.generation) {
        this.checkingId = "";
        this.inFlight = null;
      }
    }
  }

  private async describe(text: string): Promise<void> {
    const seq = ++this.describeSequence;
    if (text.trim() === "") {
      this.set({ describing: false, key: null });
      return;
    }
    this.set({ describing: true });
    try {
      const key = await this.options.service.DescribeSSHKey(text);
      if (seq === this.describeSequence) this.set({ describing: false, key });
    } catch {
      // A key that cannot be read stays as text; the check judges it.
      if (seq === this.describeSequence) this.set({ describing: false, key: null });
    }
  }

  private save(draft: SavedConnection): void {
    this.pending = draft;
    if (this.saving) return;
    this.saving = (async () => {
      while (this.pending) {
        const next = this.pending;
        this.pending = null;
        try {
          await this.options.service.SaveDraft(next);
          this.set({ saveFailure: null });
        } catch (err) {
          this.set({ saveFailure: failureMessage(err, connectionTexts.saveFailed) });
        }
      }
      this.saving = null;
    })();
  }

  private set(patch: Partial<ConnectionSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...patch };
    for (const l of this.listeners) l();
  }
}

function clearFields(errors: FormErrors, fields: readonly string[]): FormErrors {
  if (!fields.some((f) => f in errors.fields)) return errors;
  const next = { ...errors.fields };
  for (const f of fields) delete next[f];
  return { ...errors, fields: next };
}
