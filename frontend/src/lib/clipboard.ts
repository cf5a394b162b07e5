import { Shell } from "../bridge/generated";
import { reportFailure } from "./report";

// Writes text to the system clipboard through the launcher; a failure is
// reported as "copy" and passed on to the caller.
export async function copyText(text: string): Promise<void> {
  try {
    await Shell.SetClipboardText(text);
  } catch (err) {
    reportFailure("copy", err);
    throw err;
  }
}
