import { useEffect, useRef, useState, type ReactNode } from "react";

import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";
import { FailureAlert, SecretInput } from "../server/inputs";
import { Button } from "../ui/button";
import { Field } from "../ui/field";
import type { Provider } from "./providers";
import type { CloudCalls } from "./service";

export const tokenTexts = {
  checking: "Checking…",
  keepsIt: "Launcher keeps it only until it quits.",
};

// The message of a failure's "token" field errors, none without them.
export function tokenRefusal(err: unknown): string | undefined {
  const refused = fieldErrors(err).filter((e) => e.field === "token");
  return refused.length > 0 ? refused.map((e) => e.message).join(" ") : undefined;
}

export interface TokenFormProps {
  provider: Provider;
  service: Pick<CloudCalls, "SaveToken">;
  // The button's label while not checking.
  submit: string;
  // The text of a failure that is not a refusal of the token.
  failureText: string;
  // A refusal to show under the field from the start.
  refusal?: string;
  description?: ReactNode;
  // Other controls beside the button (such as "Cancel").
  actions?: ReactNode;
  onBusy?: (busy: boolean) => void;
  onSaved: () => void;
}

// A token field and its button: SaveToken, the refusal under the field
// (which takes the focus), other failures under the form. The token lives in
// this form's state only.
export function TokenForm({ provider, service, submit, failureText, refusal, description, actions, onBusy, onSaved }: TokenFormProps) {
  const [token, setToken] = useState("");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | undefined>(refusal);
  const [failure, setFailure] = useState<FailureMessage | null>(null);
  const [focusRequest, setFocusRequest] = useState(refusal ? 1 : 0);
  const input = useRef<HTMLInputElement>(null);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  useEffect(() => {
    if (focusRequest > 0) input.current?.focus();
  }, [focusRequest]);

  const save = () => {
    if (!token || checking) return;
    setChecking(true);
    onBusy?.(true);
    setError(undefined);
    setFailure(null);
    service.SaveToken(provider.key, token).then(
      () => {
        if (!mounted.current) return;
        setChecking(false);
        onBusy?.(false);
        setToken("");
        onSaved();
      },
      (err: unknown) => {
        if (!mounted.current) return;
        setChecking(false);
        onBusy?.(false);
        const refused = tokenRefusal(err);
        if (refused !== undefined) {
          setError(refused);
          setFocusRequest((n) => n + 1);
        } else setFailure(failureMessage(err, failureText));
      },
    );
  };

  return (
    <form
      className="flex flex-col gap-3"
      onSubmit={(e) => {
        e.preventDefault();
        save();
      }}
    >
      <Field label={provider.tokenLabel} error={error} description={description}>
        {(control) => (
          <SecretInput
            control={control}
            ref={input}
            value={token}
            disabled={checking}
            onChange={(v) => {
              setToken(v);
              setError(undefined);
            }}
          />
        )}
      </Field>
      <FailureAlert failure={failure} />
      <div className="flex gap-2">
        {actions}
        <Button type="submit" disabled={!token || checking}>
          {checking ? tokenTexts.checking : submit}
        </Button>
      </div>
    </form>
  );
}
