import type { ActionFailure } from "./records";

export const feedbackTexts = { fallback: "That didn’t complete. Try again." };

export interface FeedbackInput {
  errorText: string;
  failureText: string;
  // The status's last failure, where the screen passes it.
  lastFailure?: ActionFailure | null;
  notice: string;
  busy: boolean;
}

export interface Feedback {
  notice?: string;
  error?: { message: string; details?: string };
  // The block brings itself into view.
  scroll: boolean;
}

// What a feedback block shows. The status's last failure speaks for the
// action unless the interface holds another error of its own.
export function feedbackOf({ errorText, failureText, lastFailure, notice, busy }: FeedbackInput): Feedback {
  const summary =
    lastFailure &&
    (errorText === "" || errorText === lastFailure.message) &&
    !(errorText !== "" && errorText === failureText)
      ? lastFailure.summary
      : "";
  const error = errorText || lastFailure?.message || "";
  const out: Feedback = { scroll: !busy && error !== "" };
  if (notice) out.notice = notice;
  if (error) {
    const message = summary || failureText || feedbackTexts.fallback;
    out.error = error === message ? { message } : { message, details: error };
  }
  return out;
}
