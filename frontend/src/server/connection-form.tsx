import { ArrowRight } from "lucide-react";
import { useEffect, useId, useRef, useState, useSyncExternalStore, type ReactNode, type Ref, type RefObject } from "react";

import { messageOf, type FailureMessage } from "../bridge/errors";
import { reportFailure } from "../lib/report";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { useFieldFocus, useFormErrors } from "../ui/form-errors";
import { Spinner } from "../ui/spinner";
import { connectionTexts, needsSudoField, shownFields, type ConnectionModel } from "./connection-model";
import { ServerDialog } from "./dialog";
import { CopyButton, FailureAlert, inputClass, SecretInput } from "./inputs";
import type { Check } from "./service";

export const formTexts = {
  title: "Connect your server",
  text: "Launcher signs in over SSH and checks what Wintrope needs to run.",
  address: "Address",
  addressPlaceholder: "IP address or hostname",
  port: "Port",
  user: "User",
  signInWith: "Sign in with",
  key: "SSH key",
  password: "Password",
  passwordSaved: "Password saved",
  change: "Change",
  sudo: "Sudo password",
  sudoNote: "If required",
  sudoHelp: "Leave blank for password-free sudo. This can differ from your SSH password.",
  note: "Ubuntu Server 24.04 or 26.04 LTS, with root or sudo access. Launcher only uses your sign-in to manage your Wintrope server.",
  privateKey: "Private key",
  chooseFile: "Choose file…",
  keyFile: "Private key file",
  or: "or",
  createKey: "Create a new key",
  paste: "Paste your private SSH key",
  reading: "Reading your SSH key…",
  keyTitle: (algorithm: string) => `${algorithm} key`,
  replace: "Replace",
  passphrase: "Passphrase",
  keyFileFailed: "Could not use the key file. Try again.",
  generated: (withPassphrase: boolean) => `SSH key selected · ${withPassphrase ? "With passphrase" : "Without passphrase"}`,
  publicKey: "Public key",
  publicKeyHelp: "Copy this into your VM provider’s SSH key settings before creating the server.",
  copyPublicKey: "Copy public key",
  copyFailed: "Could not copy. Select and copy the public key above.",
  matching: "Launcher will use the matching private key to connect.",
  discard: "Discard generated key",
  connect: "Connect",
  connecting: "Connecting…",
  cancel: "Cancel",
  back: "Back",
};

export const keyDialogTexts = {
  title: "Create an SSH key",
  text: "Create a key for this connection, then copy its public key into your VM provider’s SSH key settings.",
  passphrase: "Passphrase",
  optional: "Optional",
  passphraseHelp: "Leave both fields blank to create a key without a passphrase.",
  confirm: "Confirm passphrase",
  cancel: "Cancel",
  create: "Create key",
  creating: "Creating key…",
};

export const checkTexts = {
  checking: "Checking your server…",
  checkingButton: "Checking server…",
  confirmTitle: "Confirm your server’s identity",
  confirmText: "Compare this fingerprint with the one supplied by your server provider or administrator.",
  changedTitle: "Trust your server’s new identity?",
  changedText:
    "Launcher recognizes your server by a key it shows when connecting, and that key changed. That’s expected if your server was rebuilt, reinstalled or replaced. If nothing like that happened, someone may be intercepting the connection, so don’t continue.",
  remember: "Launcher will remember this public host key. Your credentials have not been sent to the server yet.",
  trust: "Trust and check server",
  attentionTitle: "Your server needs attention",
  attentionText: "Nothing has been installed or changed on your server.",
  whatNeedsChanging: "What needs changing",
  checkAgain: "Check again",
  noResult: "Check your connection",
  changeDetails: "Change connection details",
  setupTitle: (address: string) => `Set up Wintrope on ${address}?`,
  setupText: "Launcher installs what Wintrope needs and starts it. This takes a few minutes.",
  checkTitle: (address: string) => `Check Wintrope on ${address}?`,
  checkText:
    "Launcher signs in with these details, checks Wintrope and repairs anything that’s missing. Your conversations and settings stay on the server.",
  serverUse: "Server use",
  dedicated:
    "This server is dedicated to Wintrope. Setup installs system software and changes server settings, which can affect other applications on it.",
  setUp: "Set up Wintrope",
  check: "Check Wintrope",
  starting: "Starting…",
};

// Key files larger than this are refused unread: a real key is a few KiB.
export const maxKeyFileBytes = 64 * 1024;


export interface ConnectionFormProps {
  model: ConnectionModel;
  installed: boolean;
  // Leaves the form (to the provider choice or the server's page).
  onBack: () => void;
}

// The connection form, and in its place the check's progress, the host key
// to confirm, the inspection result and the setup confirmation.
export function ConnectionForm({ model, installed, onBack }: ConnectionFormProps) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  // A check in flight ends with the form.
  useEffect(() => () => model.leave(), [model]);
  const view = model.view;
  if (view === "form") return <FormFields model={model} onBack={onBack} />;
  const address = snap.draft.request.address.trim();
  const changeDetails = (
    <Button variant="secondary" onClick={() => model.changeDetails()}>
      {checkTexts.changeDetails}
    </Button>
  );
  const failure = snap.errors.alert ? <FailureAlert failure={snap.errors.alert} reveal /> : null;

  if (view === "checking") {
    return (
      <Step title={checkTexts.checking}>
        <div className="flex gap-2">
          <Button disabled>
            <Spinner />
            {checkTexts.checkingButton}
          </Button>
          <Button variant="secondary" onClick={() => model.cancel()}>
            {formTexts.cancel}
          </Button>
        </div>
      </Step>
    );
  }
  if (view === "host-key" && snap.result?.hostKey) {
    const key = snap.result.hostKey;
    return (
      <Step
        title={key.changed ? checkTexts.changedTitle : checkTexts.confirmTitle}
        text={key.changed ? checkTexts.changedText : checkTexts.confirmText}
      >
        <div className="flex flex-col gap-1 rounded-md border p-3 text-sm">
          <span className="wrap-anywhere">{key.address}</span>
          <span className="text-muted-foreground">{key.algorithm}</span>
          <code className="break-all select-text">{key.fingerprint}</code>
          <span className="text-xs text-muted-foreground">{checkTexts.remember}</span>
        </div>
        {failure}
        <div className="flex flex-wrap gap-2">
          <Button onClick={() => void model.trustHostKey(key.fingerprint)}>{checkTexts.trust}</Button>
          {changeDetails}
        </div>
      </Step>
    );
  }
  if (view === "attention" || view === "no-result") {
    const blocked = (snap.result?.inspection?.checks ?? []).filter((c) => c.status === "blocked");
    return (
      <Step
        title={view === "attention" ? checkTexts.attentionTitle : checkTexts.noResult}
        text={view === "attention" ? checkTexts.attentionText : undefined}
      >
        {view === "attention" ? <CheckList title={checkTexts.whatNeedsChanging} checks={blocked} /> : null}
        {failure}
        <div className="flex flex-wrap gap-2">
          <Button onClick={() => void model.connect()}>{checkTexts.checkAgain}</Button>
          {changeDetails}
        </div>
      </Step>
    );
  }
  // A ready server: confirm the setup.
  const inspection = snap.result?.inspection;
  const warnings = (inspection?.checks ?? []).filter((c) => c.status === "warning");
  return (
    <Step
      title={installed ? checkTexts.checkTitle(address) : checkTexts.setupTitle(address)}
      text={installed ? checkTexts.checkText : checkTexts.setupText}
    >
      {inspection?.summary ? <p className="text-sm">{inspection.summary}</p> : null}
      {warnings.map((c) => (
        <p key={c.name} className="text-sm text-warning">
          {c.name}: {c.message}
        </p>
      ))}
      <Field label={checkTexts.serverUse} error={snap.startErrors.fields.dedicated}>
        {(control) => (
          <label className="flex items-start gap-2 text-sm">
            <input
              type="checkbox"
              {...control}
              checked={snap.draft.request.dedicated}
              disabled={snap.starting}
              onChange={(e) => model.setDedicated(e.target.checked)}
            />
            <span>{checkTexts.dedicated}</span>
          </label>
        )}
      </Field>
      <FailureAlert failure={snap.startErrors.alert} />
      <div className="flex flex-wrap gap-2">
        <Button disabled={!snap.draft.request.dedicated || snap.starting} onClick={() => void model.startSetup()}>
          {snap.starting ? checkTexts.starting : installed ? checkTexts.check : checkTexts.setUp}
        </Button>
        {changeDetails}
      </div>
    </Step>
  );
}

function Step({ title, text, children }: { title: string; text?: string; children: ReactNode }) {
  return (
    <section aria-label={title} className="flex flex-col gap-4">
      <h1 className="text-xl font-semibold">{title}</h1>
      {text ? <p className="text-sm text-muted-foreground">{text}</p> : null}
      {children}
    </section>
  );
}

function CheckList({ title, checks }: { title: string; checks: Check[] }) {
  return (
    <div className="flex flex-col gap-1">
      <h2 className="text-sm font-medium">{title}</h2>
      <ul className="flex flex-col gap-1 text-sm">
        {checks.map((c) => (
          <li key={c.name}>
            <span className="font-medium">{c.name}</span> <span className="text-muted-foreground">{c.message}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function FormFields({ model, onBack }: { model: ConnectionModel; onBack: () => void }) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const request = snap.draft.request;
  const fields = shownFields(request);
  const fieldRef = useFieldFocus(snap.errors, snap.focusRequest, fields);
  const [keyDialog, setKeyDialog] = useState(false);
  // A key made in the dialog replaces the link that opened it: the focus
  // goes to its public key instead.
  const publicKeyBox = useRef<HTMLTextAreaElement>(null);
  const [fileFailure, setFileFailure] = useState<FailureMessage | null>(null);
  const [changingPassword, setChangingPassword] = useState(request.password === "");
  const disabled = snap.checking;
  const err = (f: string) => snap.errors.fields[f];
  const method = request.method === "password" ? "password" : "key";

  const readFile = async (file: File) => {
    setFileFailure(null);
    if (file.size > maxKeyFileBytes) {
      setFileFailure({ message: formTexts.keyFileFailed });
      return;
    }
    try {
      model.setPrivateKey(await file.text());
    } catch (e) {
      reportFailure("read-key-file", e);
      setFileFailure({ message: formTexts.keyFileFailed, details: messageOf(e) });
    }
  };

  let signIn: ReactNode;
  if (method === "password") {
    signIn =
      request.password !== "" && !changingPassword ? (
        <div className="flex items-center justify-between rounded-md border p-3 text-sm">
          <span>{formTexts.passwordSaved}</span>
          <Button
            variant="link"
            onClick={() => {
              setChangingPassword(true);
              model.edit({ password: "" });
            }}
          >
            {formTexts.change}
          </Button>
        </div>
      ) : (
        <Field label={formTexts.password} error={err("password")} ref={fieldRef("password")}>
          {(c) => (
            <SecretInput control={c} disabled={disabled} value={request.password} onChange={(v) => model.edit({ password: v })} />
          )}
        </Field>
      );
  } else if (snap.draft.publicKey !== "" && request.privateKey !== "") {
    signIn = <GeneratedKey model={model} withPassphrase={request.passphrase !== ""} publicKey={snap.draft.publicKey} publicKeyBox={publicKeyBox} />;
  } else if (snap.key) {
    signIn = (
      <div className="flex flex-col gap-3">
        <div className="flex items-center justify-between rounded-md border p-3 text-sm" ref={fieldRef("privateKey")}>
          <div className="flex flex-col">
            <span className="font-medium">{formTexts.keyTitle(snap.key.algorithm)}</span>
            <code className="break-all text-xs text-muted-foreground">{snap.key.fingerprint}</code>
            {err("privateKey") ? <span className="text-sm text-destructive">{err("privateKey")}</span> : null}
          </div>
          <Button variant="link" disabled={disabled} onClick={() => model.replaceKey()}>
            {formTexts.replace}
          </Button>
        </div>
        {snap.key.protected ? (
          <Field label={formTexts.passphrase} error={err("passphrase")} ref={fieldRef("passphrase")}>
            {(c) => (
              <SecretInput control={c} disabled={disabled} value={request.passphrase} onChange={(v) => model.edit({ passphrase: v })} />
            )}
          </Field>
        ) : null}
      </div>
    );
  } else if (snap.describing) {
    signIn = (
      <p role="status" className="flex items-center gap-2 text-sm">
        <Spinner />
        {formTexts.reading}
      </p>
    );
  } else {
    const keyError = [err("privateKey"), err("passphrase")].filter(Boolean).join(" ") || undefined;
    signIn = (
      <Field label={formTexts.privateKey} error={keyError}>
        {(c) => (
          <div className="flex flex-col gap-2">
            <div className="flex flex-wrap items-center gap-2 text-sm">
              <label className="cursor-pointer text-primary underline-offset-4 hover:underline">
                {formTexts.chooseFile}
                <input
                  type="file"
                  aria-label={formTexts.keyFile}
                  className="sr-only"
                  disabled={disabled}
                  onChange={(e) => {
                    const file = e.target.files?.[0];
                    e.target.value = "";
                    if (file) void readFile(file);
                  }}
                />
              </label>
              <span className="text-muted-foreground">{formTexts.or}</span>
              <Button variant="link" disabled={disabled} onClick={() => setKeyDialog(true)}>
                {formTexts.createKey}
              </Button>
            </div>
            <textarea
              {...c}
              ref={(el) => {
                // Errors of the key and of its passphrase focus the key.
                fieldRef("privateKey")(el);
                fieldRef("passphrase")(el);
              }}
              rows={4}
              spellCheck={false}
              autoComplete="off"
              placeholder={formTexts.paste}
              aria-label={formTexts.paste}
              className="w-full rounded-md border border-input bg-background p-2 font-mono text-xs outline-none focus-visible:ring-2 focus-visible:ring-ring aria-[invalid=true]:border-destructive"
              disabled={disabled}
              value={request.privateKey}
              onChange={(e) => model.setPrivateKey(e.target.value)}
            />
          </div>
        )}
      </Field>
    );
  }

  return (
    <form
      aria-label={formTexts.title}
      className="flex flex-col gap-4"
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void model.connect();
      }}
    >
      <h1 className="text-xl font-semibold">{formTexts.title}</h1>
      <p className="text-sm text-muted-foreground">{formTexts.text}</p>
      <div className="flex gap-3">
        <Field label={formTexts.address} error={err("address")} ref={fieldRef("address")} className="flex-1">
          {(c) => (
            <input
              {...c}
              className={inputClass}
              placeholder={formTexts.addressPlaceholder}
              autoComplete="off"
              disabled={disabled}
              value={request.address}
              onChange={(e) => model.edit({ address: e.target.value })}
            />
          )}
        </Field>
        <Field label={formTexts.port} error={err("port")} ref={fieldRef("port")} className="w-24">
          {(c) => (
            <input
              {...c}
              className={inputClass}
              inputMode="numeric"
              autoComplete="off"
              disabled={disabled}
              value={request.port}
              onChange={(e) => model.edit({ port: e.target.value })}
            />
          )}
        </Field>
      </div>
      <Field label={formTexts.user} error={err("user")} ref={fieldRef("user")}>
        {(c) => (
          <input
            {...c}
            className={inputClass}
            autoComplete="off"
            disabled={disabled}
            value={request.user}
            onChange={(e) => model.edit({ user: e.target.value })}
          />
        )}
      </Field>
      <Field label={formTexts.signInWith} error={err("method")} ref={fieldRef("method")}>
        {(c) => (
          <div role="radiogroup" aria-labelledby={undefined} aria-describedby={c["aria-describedby"]} className="flex gap-4 text-sm">
            {(["key", "password"] as const).map((m, i) => (
              <label key={m} className="flex items-center gap-1.5">
                <input
                  type="radio"
                  name="sign-in-method"
                  id={i === 0 ? c.id : undefined}
                  aria-invalid={c["aria-invalid"]}
                  disabled={disabled}
                  checked={method === m}
                  onChange={() => model.setMethod(m)}
                />
                {m === "key" ? formTexts.key : formTexts.password}
              </label>
            ))}
          </div>
        )}
      </Field>
      {signIn}
      {needsSudoField(request.user) ? (
        <Field
          label={formTexts.sudo}
          note={formTexts.sudoNote}
          description={formTexts.sudoHelp}
          error={err("sudoPassword")}
          ref={fieldRef("sudoPassword")}
        >
          {(c) => (
            <SecretInput control={c} disabled={disabled} value={request.sudoPassword} onChange={(v) => model.edit({ sudoPassword: v })} />
          )}
        </Field>
      ) : null}
      <p className="text-xs text-muted-foreground">{formTexts.note}</p>
      <FailureAlert failure={snap.errors.alert} reveal />
      <FailureAlert failure={snap.saveFailure} />
      <FailureAlert failure={fileFailure} />
      <div className="flex gap-2">
        <Button variant="secondary" onClick={onBack}>
          {formTexts.back}
        </Button>
        <Button type="submit" disabled={disabled}>
          {snap.checking ? formTexts.connecting : formTexts.connect}
          <ArrowRight className="size-4" aria-hidden="true" />
        </Button>
      </div>
      <KeyDialog model={model} open={keyDialog} onClose={() => setKeyDialog(false)} finalFocus={publicKeyBox} />
    </form>
  );
}

function GeneratedKey({
  model,
  withPassphrase,
  publicKey,
  publicKeyBox,
}: {
  model: ConnectionModel;
  withPassphrase: boolean;
  publicKey: string;
  publicKeyBox: Ref<HTMLTextAreaElement>;
}) {
  return (
    <div className="flex flex-col gap-2 rounded-md border p-3">
      <p className="text-sm font-medium">{formTexts.generated(withPassphrase)}</p>
      <Field label={formTexts.publicKey} description={formTexts.publicKeyHelp}>
        {(c) => <textarea {...c} ref={publicKeyBox} readOnly rows={3} value={publicKey} className="w-full rounded-md border bg-muted p-2 font-mono text-xs" />}
      </Field>
      <CopyButton text={publicKey} label={formTexts.copyPublicKey} failureText={formTexts.copyFailed} />
      <p className="text-xs text-muted-foreground">{formTexts.matching}</p>
      <div>
        <Button variant="link" onClick={() => model.discardGeneratedKey()}>
          {formTexts.discard}
        </Button>
      </div>
    </div>
  );
}

const keyFields = ["passphrase", "confirmPassphrase"] as const;

function KeyDialog({
  model,
  open,
  onClose,
  finalFocus,
}: {
  model: ConnectionModel;
  open: boolean;
  onClose: () => void;
  finalFocus: RefObject<HTMLElement | null>;
}) {
  const [passphrase, setPassphrase] = useState("");
  const [confirm, setConfirm] = useState("");
  const [creating, setCreating] = useState(false);
  const form = useFormErrors(keyFields, connectionTexts.keyFailed);
  const formId = useId();
  const close = () => {
    setPassphrase("");
    setConfirm("");
    form.begin();
    onClose();
  };
  const create = async () => {
    if (creating) return;
    setCreating(true);
    form.begin();
    try {
      await model.generateKey(passphrase, confirm);
      setCreating(false);
      close();
    } catch (e) {
      setCreating(false);
      form.fail(e);
    }
  };
  return (
    <ServerDialog
      open={open}
      title={keyDialogTexts.title}
      description={keyDialogTexts.text}
      locked={creating}
      onClose={close}
      finalFocus={finalFocus}
      actions={
        <>
          <Button variant="secondary" disabled={creating} onClick={close}>
            {keyDialogTexts.cancel}
          </Button>
          <Button type="submit" form={formId} disabled={creating}>
            {creating ? keyDialogTexts.creating : keyDialogTexts.create}
          </Button>
        </>
      }
    >
      <form
        id={formId}
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          // The dialog sits inside the connection form in the component
          // tree, where React passes a submission on to it.
          e.stopPropagation();
          void create();
        }}
      >
        <Field
          label={keyDialogTexts.passphrase}
          note={keyDialogTexts.optional}
          description={keyDialogTexts.passphraseHelp}
          error={form.error("passphrase")}
          ref={form.fieldRef("passphrase")}
        >
          {(c) => <SecretInput control={c} disabled={creating} value={passphrase} onChange={setPassphrase} />}
        </Field>
        <Field label={keyDialogTexts.confirm} error={form.error("confirmPassphrase")} ref={form.fieldRef("confirmPassphrase")}>
          {(c) => <SecretInput control={c} disabled={creating} value={confirm} onChange={setConfirm} />}
        </Field>
        <FailureAlert failure={form.errors.alert} reveal />
      </form>
    </ServerDialog>
  );
}

