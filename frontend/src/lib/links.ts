import { Shell } from "../bridge/generated";
import { reportFailure } from "./report";

// Web addresses only, the scheme in any letter case.
export function isWebAddress(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

// Opens a web address in the system browser; other addresses do nothing.
// When the launcher cannot open it, the failure is reported and the web view
// is asked for a window without an opener, which the window hands to the
// browser in its own way.
export async function openLink(url: string): Promise<void> {
  if (!isWebAddress(url)) return;
  try {
    await Shell.OpenURL(url);
  } catch (err) {
    reportFailure("open-link", err);
    window.open(url, "_blank", "noopener,noreferrer");
  }
}
