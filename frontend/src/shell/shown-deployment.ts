import { reportFailure } from "../lib/report";

// The tab shown last when both this computer and a server are set up.
export const shownDeploymentKey = "wintrope-launcher-deployment";

export type Deployment = "computer" | "server";

// Any stored value other than "server" reads as "computer"; so does a
// storage that cannot be read, which is reported.
export function readShownDeployment(storage: () => Storage = () => window.localStorage): Deployment {
  try {
    return storage().getItem(shownDeploymentKey) === "server" ? "server" : "computer";
  } catch (err) {
    reportFailure("read-shown-deployment", err);
    return "computer";
  }
}

// A choice that cannot be stored is reported and still applies.
export function rememberShownDeployment(view: Deployment, storage: () => Storage = () => window.localStorage): void {
  try {
    storage().setItem(shownDeploymentKey, view);
  } catch (err) {
    reportFailure("remember-shown-deployment", err);
  }
}
