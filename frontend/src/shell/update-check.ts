import { failureMessage, type FailureMessage } from "../bridge/errors";
import type { CheckPlace, FrameImageUpdate } from "./local-frame";

export const updateCheckTexts = {
  launcherFailed: "Could not check for Launcher updates. Try again.",
  imageFailed: "Could not check for Wintrope updates. Try again.",
  bothCurrent: "Launcher and Wintrope are up to date.",
  launcherCurrent: "Launcher is up to date.",
  imageCurrent: "Wintrope is up to date.",
};

// The launcher's own check, where the launcher's update service offers one
// (its status says updates are enabled); resolves with the check's outcome.
export type LauncherCheck = () => Promise<{ outcome: string }>;

export interface UpdateCheckResult {
  failures: FailureMessage[];
  // The success text; only for a check the footer started.
  message: string | null;
}

// The image is up to date when the check found a release that is not offered
// as an update.
export function imageIsCurrent(update: FrameImageUpdate): boolean {
  return !!update.release?.version && !update.available;
}

// Runs the launcher's check (when there is one) and the image check side by
// side; a failed check counts as not current.
export async function checkForUpdates(
  place: CheckPlace,
  image: (place: CheckPlace) => Promise<FrameImageUpdate>,
  launcher?: LauncherCheck,
): Promise<UpdateCheckResult> {
  const failed: { launcher?: FailureMessage; image?: FailureMessage } = {};
  const [launcherCurrent, imageCurrent] = await Promise.all([
    launcher
      ? launcher().then(
          (r) => r.outcome === "current",
          (err: unknown) => {
            failed.launcher = failureMessage(err, updateCheckTexts.launcherFailed);
            return false;
          },
        )
      : Promise.resolve(false),
    image(place).then(imageIsCurrent, (err: unknown) => {
      failed.image = failureMessage(err, updateCheckTexts.imageFailed);
      return false;
    }),
  ]);
  const failures = [failed.launcher, failed.image].filter((f) => f !== undefined);
  let message: string | null = null;
  if (place === "footer") {
    if (launcherCurrent && imageCurrent) message = updateCheckTexts.bothCurrent;
    else if (launcherCurrent) message = updateCheckTexts.launcherCurrent;
    else if (imageCurrent) message = updateCheckTexts.imageCurrent;
  }
  return { failures, message };
}
