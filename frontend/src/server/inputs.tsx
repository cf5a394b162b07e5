import { useCallback, useEffect, useLayoutEffect, useRef, useState, type Ref } from "react";

import { messageOf, type FailureMessage } from "../bridge/errors";
import { copyText } from "../lib/clipboard";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import type { FieldControlProps } from "../ui/field";
import type { Check } from "./service";

export const inputClass =
  "h-9 w-full rounded-md border border-input bg-background px-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring aria-[invalid=true]:border-destructive disabled:opacity-50";

// A password, passphrase or token: never filled in by the browser, never
// shown as text. React mirrors a controlled input's value into its value
// attribute, which puts it in the page's HTML; the secret is set on the
// element's property alone instead.
export function SecretInput({
  control,
  value,
  disabled,
  autoFocus,
  ref,
  onChange,
}: {
  control: FieldControlProps;
  value: string;
  disabled?: boolean;
  autoFocus?: boolean;
  ref?: Ref<HTMLInputElement>;
  onChange: (value: string) => void;
}) {
  const own = useRef<HTMLInputElement | null>(null);
  useLayoutEffect(() => {
    const el = own.current;
    if (el && el.value !== value) el.value = value;
  }, [value]);
  const setRef = useCallback(
    (el: HTMLInputElement | null) => {
      own.current = el;
      if (typeof ref === "function") ref(el);
      else if (ref) ref.current = el;
    },
    [ref],
  );
  return (
    <input
      {...control}
      ref={setRef}
      type="password"
      autoComplete="new-password"
      autoFocus={autoFocus}
      className={inputClass}
      disabled={disabled}
      onChange={(e) => onChange(e.target.value)}
    />
  );
}

// With reveal, each new failure scrolls itself into view: a form that comes
// back after its submission may have it below the window's edge.
export function FailureAlert({ failure, reveal = false }: { failure: FailureMessage | null | undefined; reveal?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (reveal && failure) box.current?.scrollIntoView?.({ block: "nearest" });
  }, [reveal, failure]);
  return failure ? <Alert ref={box} tone="error" message={failure.message} details={failure.details} /> : null;
}

export const copyTexts = { copied: "Copied" };

// Copies text to the clipboard: "Copied" for 1.2 s, or the failure text
// with the error as details.
export function CopyButton({ text, label, failureText }: { text: string; label: string; failureText: string }) {
  const [copied, setCopied] = useState(false);
  const [failure, setFailure] = useState<FailureMessage | null>(null);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1200);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <div className="flex flex-col gap-2">
      <div>
        <Button
          variant="secondary"
          size="sm"
          onClick={() => {
            setFailure(null);
            copyText(text).then(
              () => setCopied(true),
              (e: unknown) => setFailure({ message: failureText, details: messageOf(e) }),
            );
          }}
        >
          {copied ? copyTexts.copied : label}
        </Button>
      </div>
      <FailureAlert failure={failure} />
    </div>
  );
}


// The checks a server failed, with their messages.
export function BlockedChecks({ checks }: { checks: readonly Check[] | null | undefined }) {
  return (
    <>
      {(checks ?? [])
        .filter((c) => c.status === "blocked")
        .map((c) => (
          <p key={c.name} className="text-sm text-destructive">
            {c.name}: {c.message}
          </p>
        ))}
    </>
  );
}
