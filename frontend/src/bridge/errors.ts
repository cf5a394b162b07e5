// Reading failures of calls: the field errors that a service returned as the
// error's cause, and the message a screen shows.

export interface FieldError {
  field?: string;
  message: string;
}

// The field errors of a failure: its cause is {"errors": [...]} with at least
// one entry, each with a text message and either no field or a text field.
// Anything else has none.
export function fieldErrors(err: unknown): FieldError[] {
  if (!(err instanceof Error)) return [];
  const cause = err.cause;
  if (typeof cause !== "object" || cause === null) return [];
  const errors = (cause as { errors?: unknown }).errors;
  if (!Array.isArray(errors) || errors.length === 0) return [];
  const out: FieldError[] = [];
  for (const entry of errors) {
    if (typeof entry !== "object" || entry === null) return [];
    const { field, message } = entry as { field?: unknown; message?: unknown };
    if (typeof message !== "string") return [];
    if (field !== undefined && typeof field !== "string") return [];
    out.push(field === undefined ? { message } : { field, message });
  }
  return out;
}

export interface FailureMessage {
  message: string;
  details?: string;
}

// With field errors, their messages joined by a blank and no details;
// otherwise the fallback, with the error's own message as details.
export function failureMessage(err: unknown, fallback: string): FailureMessage {
  const fields = fieldErrors(err);
  if (fields.length > 0) return { message: fields.map((e) => e.message).join(" ") };
  return { message: fallback, details: messageOf(err) };
}

// A failure made by the interface itself: one form-wide entry.
export function ownFailure(message: string): Error {
  return new Error(message, { cause: { errors: [{ message }] } });
}

export function messageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
