import { useCallback, useEffect, useRef, useState } from "react";

import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";

// The errors of a form's last failed submission: those of the fields the
// form shows, by field, and one alert with the rest.
export interface FormErrors {
  fields: Record<string, string>;
  alert: FailureMessage | null;
}

export const noFormErrors: FormErrors = { fields: {}, alert: null };

// Routes a failure to the fields that the form shows (several entries of one
// field are joined by a blank); the other entries join into one alert
// without details. A failure without field errors is the form's fixed text
// with the error's message as details.
export function routeFailure(err: unknown, shown: readonly string[], fallback: string): FormErrors {
  const entries = fieldErrors(err);
  if (entries.length === 0) return { fields: {}, alert: failureMessage(err, fallback) };
  const fields: Record<string, string> = {};
  const rest: string[] = [];
  for (const { field, message } of entries) {
    if (field !== undefined && shown.includes(field)) fields[field] = field in fields ? `${fields[field]} ${message}` : message;
    else rest.push(message);
  }
  return { fields, alert: rest.length > 0 ? { message: rest.join(" ") } : null };
}

// The first of the shown fields, in the form's order, that has an error.
export function firstInvalid(errors: FormErrors, shown: readonly string[]): string | undefined {
  return shown.find((field) => field in errors.fields);
}

const focusable = "input, select, textarea, button, [tabindex]:not([tabindex='-1'])";

// Focuses the field and brings the whole of it, with its error under the
// control, into view: focusing alone scrolls only as far as the control.
function focusInto(el: HTMLElement): void {
  const target = el.matches(focusable) ? el : Array.from(el.querySelectorAll<HTMLElement>(focusable)).find((c) => !c.hasAttribute("disabled"));
  target?.focus();
  (el.closest<HTMLElement>("[data-invalid]") ?? el).scrollIntoView?.({ block: "nearest" });
}

export interface FormErrorsModel {
  errors: FormErrors;
  // The error under a field, none when it has none.
  error(field: string): string | undefined;
  // A ref for the field's element, so a failure can move the focus into it.
  fieldRef(field: string): (el: HTMLElement | null) => void;
  // A new submission starts: clears every entry.
  begin(): void;
  // The submission failed: routes the failure and focuses the first invalid
  // field (or the first focusable control inside it).
  fail(err: unknown): void;
  // The user edited a field: clears its entry.
  edited(field: string): void;
}

// Form errors of one form. shown lists the fields the form shows, in order;
// fallback is the form's fixed failure text.
// The elements of a form's fields, by field, and the focus moved to the
// first invalid one of shown each time focusRequest changes (not on a later
// edit). Gives the ref of each field's element.
export function useFieldFocus(errors: FormErrors, focusRequest: number, shown: readonly string[]): (field: string) => (el: HTMLElement | null) => void {
  const elements = useRef(new Map<string, HTMLElement>());
  const refs = useRef(new Map<string, (el: HTMLElement | null) => void>());
  const latest = useRef({ errors, shown });
  latest.current = { errors, shown };

  useEffect(() => {
    if (focusRequest === 0) return;
    const field = firstInvalid(latest.current.errors, latest.current.shown);
    const el = field === undefined ? undefined : elements.current.get(field);
    if (el) focusInto(el);
  }, [focusRequest]);

  return useCallback((field: string) => {
    let ref = refs.current.get(field);
    if (!ref) {
      ref = (el: HTMLElement | null) => {
        if (el) elements.current.set(field, el);
        else elements.current.delete(field);
      };
      refs.current.set(field, ref);
    }
    return ref;
  }, []);
}

export function useFormErrors(shown: readonly string[], fallback: string): FormErrorsModel {
  const [errors, setErrors] = useState<FormErrors>(noFormErrors);
  const [focusRequest, setFocusRequest] = useState(0);
  const fieldRef = useFieldFocus(errors, focusRequest, shown);
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const fallbackRef = useRef(fallback);
  fallbackRef.current = fallback;

  const begin = useCallback(() => setErrors(noFormErrors), []);
  const fail = useCallback((err: unknown) => {
    setErrors(routeFailure(err, shownRef.current, fallbackRef.current));
    setFocusRequest((n) => n + 1);
  }, []);
  const edited = useCallback(
    (field: string) =>
      setErrors((current) => {
        if (!(field in current.fields)) return current;
        const fields = { ...current.fields };
        delete fields[field];
        return { ...current, fields };
      }),
    [],
  );

  return { errors, error: (field) => errors.fields[field], fieldRef, begin, fail, edited };
}
