import { useEffect, useId, useRef, useState, useSyncExternalStore } from "react";

import { Button } from "../ui/button";
import { Field } from "../ui/field";
import { ServerDialog } from "./dialog";
import { FailureAlert, SecretInput } from "./inputs";
import type { SecretName, ServerPageModel } from "./page-model";

export const signInTexts = {
  title: "Sign in to your server",
  text: "Launcher keeps this only until it quits.",
  labels: { password: "SSH password", passphrase: "SSH key passphrase", sudoPassword: "Sudo password" } as Record<SecretName, string>,
  cancel: "Cancel",
  continue: "Continue",
  signingIn: "Signing in…",
};


// Asks for the secrets the launcher no longer holds; the values live only
// in this dialog's state until they are sent.
export function SignInPrompt({ model }: { model: ServerPageModel }) {
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const prompt = snap.signIn;
  const [values, setValues] = useState<Record<SecretName, string>>({ password: "", passphrase: "", sudoPassword: "" });
  const first = useRef<HTMLInputElement>(null);
  const formId = useId();
  const open = prompt !== null;
  useEffect(() => {
    if (!open) setValues({ password: "", passphrase: "", sudoPassword: "" });
    else first.current?.focus();
  }, [open]);
  if (!prompt) return null;
  const oneEmpty = prompt.fields.length === 1 && values[prompt.fields[0]!] === "";
  return (
    <ServerDialog
      open
      title={signInTexts.title}
      description={signInTexts.text}
      locked={prompt.signingIn}
      onClose={() => model.cancelSignIn()}
      actions={
        <>
          <Button variant="secondary" disabled={prompt.signingIn} onClick={() => model.cancelSignIn()}>
            {signInTexts.cancel}
          </Button>
          <Button type="submit" form={formId} disabled={prompt.signingIn || oneEmpty}>
            {prompt.signingIn ? signInTexts.signingIn : signInTexts.continue}
          </Button>
        </>
      }
    >
      <form
        id={formId}
        className="flex flex-col gap-3"
        onSubmit={(e) => {
          e.preventDefault();
          if (!oneEmpty) void model.provideSecrets(values);
        }}
      >
        {prompt.fields.map((f, i) => (
          <Field key={f} label={signInTexts.labels[f]} error={prompt.errors[f]}>
            {(c) => (
              <SecretInput
                control={c}
                ref={i === 0 ? first : undefined}
                autoFocus={i === 0}
                disabled={prompt.signingIn}
                value={values[f]}
                onChange={(value) => setValues((v) => ({ ...v, [f]: value }))}
              />
            )}
          </Field>
        ))}
        {prompt.failure ? <FailureAlert failure={prompt.failure} reveal /> : null}
      </form>
    </ServerDialog>
  );
}
