import type { ImageUpdate, Status } from "./records";

// An update of the server image that the home screen offers.
export interface UpdateOffer {
  // The update is downloaded and only needs applying.
  ready: boolean;
  version: string;
  channel: string;
  changelog: string;
}

// The offer from the status and the last check: a prepared update that is
// ready, or a newer release that the check found (unless it is the very
// release already prepared).
export function updateOffer(status: Status, check: ImageUpdate | null): UpdateOffer | null {
  const { installed, prepared } = status;
  const preparedRelease = prepared?.release;
  const preparedReady =
    installed !== null &&
    status.canApply &&
    preparedRelease != null &&
    (prepared?.imageID !== installed.imageID || preparedRelease.version !== installed.release?.version);
  const newer =
    check !== null &&
    check.available &&
    !(preparedReady && preparedRelease?.reference === check.release.reference);
  if (!preparedReady && !newer) return null;
  return {
    ready: !newer,
    version: newer ? check.release.version : (preparedRelease?.version ?? ""),
    channel: check?.channel ?? "",
    changelog: check?.changelog ?? "",
  };
}
