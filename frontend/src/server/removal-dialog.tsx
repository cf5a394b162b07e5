import { useEffect, useId, useRef, useState } from "react";

import { failureMessage, type FailureMessage } from "../bridge/errors";
import { providerOf } from "../cloud/providers";
import type { CloudCalls } from "../cloud/service";
import { tokenRefusal } from "../cloud/token-form";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { ServerDialog } from "./dialog";
import { inputClass, SecretInput } from "./inputs";
import { confirmationWord, confirmed, removalFailure, removalSubmit, removalTexts, type RemovalCall, type RemovalTarget } from "./removal";

export interface RemovalDialogProps {
  open: boolean;
  address: string;
  // The cloud provider's key of a created server, "" for the user's own.
  provider?: string;
  // Whether Remove wipes a created server before deleting it.
  wipes?: boolean;
  onClose: () => void;
  remove: (confirmation: string) => Promise<void>;
  removeWithoutWiping?: (confirmation: string) => Promise<void>;
  forget: () => Promise<void>;
  // For a cloud server: whether the provider holds a token, and saving one.
  cloud?: Pick<CloudCalls, "Status" | "SaveToken">;
  onRemoved: () => void;
  // The server was forgotten instead; without it, onRemoved follows.
  onForgotten?: () => void;
  onTokenSaved?: () => void;
  // A failure that asks for secrets: the page asks for them and opens the
  // dialog again; true when it did.
  askSecrets: (err: unknown) => boolean;
  onSecretsAsked: () => void;
}

export function removalTarget(provider: string | undefined, wipes: boolean): RemovalTarget | null {
  if (!provider) return null;
  const p = providerOf(provider);
  return { provider, providerName: p?.name ?? provider, account: p?.account ?? `${provider} account`, wipes };
}

// The removal of Wintrope from a server, confirmed by typing the server's
// address; a created server is then deleted at its provider, with the token
// asked for when the launcher holds none.
export function RemovalDialog({
  open,
  address,
  provider = "",
  wipes = true,
  onClose,
  remove,
  removeWithoutWiping,
  forget,
  cloud,
  onRemoved,
  onForgotten,
  onTokenSaved,
  askSecrets,
  onSecretsAsked,
}: RemovalDialogProps) {
  const target = removalTarget(provider, wipes);
  const [input, setInput] = useState("");
  const [token, setToken] = useState("");
  const [tokenAsked, setTokenAsked] = useState(false);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<FailureMessage | null>(null);
  const [failed, setFailed] = useState(false);
  const [wipeFailed, setWipeFailed] = useState(false);
  const [unconfirmed, setUnconfirmed] = useState(false);
  const [addressError, setAddressError] = useState<string | undefined>();
  const [tokenError, setTokenError] = useState<string | undefined>();
  const [focus, setFocus] = useState<{ on: "address" | "token" | "submit" | "forget"; n: number } | null>(null);
  const addressInput = useRef<HTMLInputElement>(null);
  const tokenInput = useRef<HTMLInputElement>(null);
  const submitButton = useRef<HTMLButtonElement>(null);
  const forgetButton = useRef<HTMLButtonElement>(null);
  const failureBox = useRef<HTMLDivElement>(null);
  const formId = useId();
  const live = useRef(0);
  const word = confirmationWord(address);

  useEffect(() => {
    live.current++;
    setInput("");
    setToken("");
    setTokenAsked(false);
    setFailure(null);
    setFailed(false);
    setWipeFailed(false);
    setUnconfirmed(false);
    setAddressError(undefined);
    setTokenError(undefined);
    if (!open || !provider || !cloud) return;
    const generation = live.current;
    cloud.Status(provider).then(
      (s) => generation === live.current && setTokenAsked(!s.connected),
      () => generation === live.current && setTokenAsked(true),
    );
  }, [open, provider]);

  useEffect(() => {
    if (!focus) return;
    const input = { address: addressInput, token: tokenInput, submit: submitButton, forget: forgetButton }[focus.on].current;
    input?.focus();
    // The field's error below it comes into view with it.
    (input?.closest("[data-invalid]") ?? input)?.scrollIntoView?.({ block: "nearest" });
  }, [focus]);

  // A new failure is brought into view in the scrolling body; its choices
  // are in the row below it, which stays in view.
  useEffect(() => {
    if (failure) failureBox.current?.scrollIntoView?.({ block: "nearest" });
  }, [failure]);

  // Saves the token first when the dialog asks for one; false when that
  // failed (its failure shows).
  const saveToken = async (generation: number): Promise<boolean> => {
    if (!tokenAsked || !target || !cloud || token === "") return true;
    try {
      await cloud.SaveToken(target.provider, token);
    } catch (err) {
      if (generation !== live.current) return false;
      const refused = tokenRefusal(err);
      if (refused !== undefined) {
        setTokenError(refused);
        setFocus((f) => ({ on: "token", n: (f?.n ?? 0) + 1 }));
      } else {
        setFailure(failureMessage(err, removalTexts.failedToken(target.providerName)));
        setFocus((f) => ({ on: "token", n: (f?.n ?? 0) + 1 }));
      }
      return false;
    }
    if (generation !== live.current) return false;
    setToken("");
    setTokenAsked(false);
    onTokenSaved?.();
    return true;
  };

  const begin = () => {
    setRunning(true);
    setFailure(null);
    setAddressError(undefined);
    setTokenError(undefined);
    return live.current;
  };

  const submit = removalSubmit(target, { wipeFailed, unconfirmed });

  const runRemoval = async (call: RemovalCall) => {
    const generation = begin();
    if (!(await saveToken(generation))) {
      if (generation === live.current) setRunning(false);
      return;
    }
    const typed = input.trim();
    try {
      await (call === "withoutWiping" && removeWithoutWiping ? removeWithoutWiping(typed) : remove(typed));
    } catch (err) {
      if (generation !== live.current) return;
      setRunning(false);
      if (askSecrets(err)) {
        onSecretsAsked();
        return;
      }
      const f = removalFailure(err, target, call);
      setAddressError(f.address);
      setTokenError(f.token);
      setFailure(f.alert);
      setUnconfirmed(f.unconfirmed);
      if (f.token !== undefined || f.unconfirmed) setTokenAsked(true);
      if (f.failed) setFailed(true);
      if (f.wipeFailed) setWipeFailed(true);
      if (f.address !== undefined) setFocus((x) => ({ on: "address", n: (x?.n ?? 0) + 1 }));
      else if (f.token !== undefined || f.unconfirmed) setFocus((x) => ({ on: "token", n: (x?.n ?? 0) + 1 }));
      // Else the button that tries again, in the row that stays in view
      // below the failure: the control that had the focus was disabled
      // while the removal ran.
      else setFocus((x) => ({ on: "submit", n: (x?.n ?? 0) + 1 }));
      return;
    }
    if (generation !== live.current) return;
    setRunning(false);
    onRemoved();
  };

  // Forgets the server in the launcher alone; the token is saved first when
  // asked for, except for an unconfirmed server.
  const runForget = async (withToken: boolean) => {
    const generation = begin();
    if (withToken && !(await saveToken(generation))) {
      if (generation === live.current) setRunning(false);
      return;
    }
    try {
      await forget();
    } catch (err) {
      if (generation !== live.current) return;
      setRunning(false);
      setFailure(failureMessage(err, removalTexts.forgetFailed));
      setFocus((x) => ({ on: "forget", n: (x?.n ?? 0) + 1 }));
      return;
    }
    if (generation !== live.current) return;
    setRunning(false);
    (onForgotten ?? onRemoved)();
  };

  const showToken = target !== null && cloud !== undefined && tokenAsked;
  const providerInfo = target ? providerOf(target.provider) : undefined;
  const ready = confirmed(input, address) && (!showToken || token !== "");
  return (
    <ServerDialog
      open={open}
      title={removalTexts.title(address.trim())}
      description={target ? removalTexts.cloudText(target.providerName) : removalTexts.ownText}
      locked={running}
      onClose={onClose}
      actions={
        <>
          <Button variant="secondary" disabled={running} onClick={onClose}>
            {removalTexts.cancel}
          </Button>
          {unconfirmed ? (
            <Button ref={forgetButton} variant="secondary" disabled={running} onClick={() => void runForget(false)}>
              {removalTexts.notInConsole}
            </Button>
          ) : failed ? (
            <Button ref={forgetButton} variant="secondary" disabled={running} onClick={() => void runForget(true)}>
              {removalTexts.forget}
            </Button>
          ) : null}
          <Button ref={submitButton} type="submit" form={formId} variant="destructive" disabled={running || !ready}>
            {running ? removalTexts.removing : submit.label}
          </Button>
        </>
      }
    >
      <Alert tone="error" message={removalTexts.warning} />
      <form
        id={formId}
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready && !running) void runRemoval(submit.call);
        }}
      >
        <Field
          label={
            <>
              {removalTexts.type} <code className="wrap-anywhere">{word}</code> {removalTexts.toConfirm}
            </>
          }
          error={addressError}
        >
          {(c) => (
            <input
              {...c}
              ref={addressInput}
              autoComplete="off"
              className={inputClass}
              disabled={running}
              value={input}
              onChange={(e) => {
                setInput(e.target.value);
                setAddressError(undefined);
              }}
            />
          )}
        </Field>
        {showToken ? (
          <Field label={providerInfo?.tokenLabel ?? target.providerName} error={tokenError} description={removalTexts.tokenText(target.providerName)}>
            {(c) => (
              <SecretInput
                control={c}
                ref={tokenInput}
                value={token}
                disabled={running}
                onChange={(v) => {
                  setToken(v);
                  setTokenError(undefined);
                }}
              />
            )}
          </Field>
        ) : null}
        {failure ? (
          <div ref={failureBox}>
            <Alert tone="error" message={failure.message} details={failure.details} />
          </div>
        ) : null}
      </form>
    </ServerDialog>
  );
}
