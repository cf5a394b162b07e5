import { LogService } from "../bridge/generated";
import { messageOf } from "../bridge/errors";

// Places of failures that only the interface sees.
export type ReportPlace =
  | "copy"
  | "copy-support-report"
  | "collect-support-report"
  | "open-link"
  | "read-key-file"
  | "read-theme"
  | "remember-theme"
  | "read-shown-deployment"
  | "remember-shown-deployment";

// Sends a failure that no service call reports to the launcher log. Nobody
// waits for it, and its own failure is ignored.
export function reportFailure(place: ReportPlace, err: unknown): void {
  try {
    LogService.Failed(place, messageOf(err)).catch(() => undefined);
  } catch {
    // Nothing to do: the report is best effort.
  }
}
