import { failureMessage, fieldErrors, type FailureMessage } from "../bridge/errors";

// The typed confirmation of a removal: the server's address, or "remove"
// for a server without one.
export function confirmationWord(address: string): string {
  const a = address.trim();
  return a === "" ? "remove" : a;
}

export function confirmed(input: string, address: string): boolean {
  return input.trim() === confirmationWord(address);
}

export const removalTexts = {
  title: (address: string) => `Remove Wintrope from ${address || "your server"}?`,
  ownText:
    "This deletes Wintrope from your server with everything it stored: your conversations, settings and files, and the AI tools installed there with their sign-ins.",
  cloudText: (provider: string) =>
    `Launcher wipes Wintrope from your server, then deletes the server at ${provider} with everything on it: your conversations, settings and files, and the AI tools installed there with their sign-ins. ${provider} stops charging for it.`,
  warning: "Launcher has no backup of this server, so what’s deleted can’t be recovered.",
  type: "Type",
  toConfirm: "to confirm",
  tokenText: (provider: string) => `To delete the server at ${provider}. Launcher keeps it only until it quits.`,
  submit: "Remove Wintrope",
  withoutWiping: (provider: string) => `Delete at ${provider} without wiping`,
  anotherToken: "Try another token",
  removing: "Removing…",
  cancel: "Cancel",
  failedWipe: "Launcher couldn’t wipe your server.",
  failedOwn: "Could not remove Wintrope from your server. Try again.",
  failedDelete: (provider: string) => `Could not delete your server at ${provider}. Try again.`,
  failedToken: (provider: string) => `Could not check the token with ${provider}. Try again.`,
  afterWipe: (provider: string, account: string) =>
    `Deleting it at ${provider} deletes everything on it anyway, with its disk. Forgetting it in Launcher only leaves it in your ${account}, and charged for.`,
  afterDelete: (account: string) => `Forgetting it in Launcher only leaves it in your ${account}, and charged for.`,
  forgetInstead: " If your server no longer exists or can’t be reached, Launcher can forget it instead. Wintrope and its data may still be on your server.",
  forget: "Forget in Launcher only",
  notInConsole: "It’s not in the console, forget it",
  forgetFailed: "Could not forget the server. Try again.",
};

// The server the dialog removes: a cloud server names its provider, and
// whether Remove wipes it first (a created server on which setup never
// pinned a release is only deleted).
export interface RemovalTarget {
  provider: string;
  providerName: string;
  account: string;
  wipes: boolean;
}

export type RemovalCall = "remove" | "withoutWiping";

// What has happened in the dialog so far.
export interface RemovalProgress {
  // A wipe of the cloud server failed: the next try deletes it without one.
  wipeFailed: boolean;
  // The provider has no such server with the token.
  unconfirmed: boolean;
}

// The submit button: with wiping, unless a cloud server's wipe failed or
// the server is unconfirmed.
export function removalSubmit(target: RemovalTarget | null, p: RemovalProgress): { call: RemovalCall; label: string } {
  if (!target) return { call: "remove", label: removalTexts.submit };
  if (p.unconfirmed) return { call: "withoutWiping", label: removalTexts.anotherToken };
  if (p.wipeFailed) return { call: "withoutWiping", label: removalTexts.withoutWiping(target.providerName) };
  return { call: "remove", label: removalTexts.submit };
}

// What a failure of the removal means for the dialog.
export interface RemovalFailure {
  address?: string;
  token?: string;
  unconfirmed: boolean;
  // The alert under the form, if any.
  alert: FailureMessage | null;
  // Failed without field errors: the removal failed, forgetting is offered.
  failed: boolean;
  wipeFailed: boolean;
}

function joined(entries: { message: string }[]): string | undefined {
  return entries.length ? entries.map((e) => e.message).join(" ") : undefined;
}

export function removalFailure(err: unknown, target: RemovalTarget | null, call: RemovalCall): RemovalFailure {
  const entries = fieldErrors(err);
  if (entries.length > 0) {
    const rest = entries.filter((e) => e.field !== "address" && e.field !== "token");
    return {
      address: joined(entries.filter((e) => e.field === "address")),
      token: joined(entries.filter((e) => e.field === "token")),
      unconfirmed: entries.some((e) => e.field === "unconfirmed"),
      alert: rest.length ? { message: joined(rest)! } : null,
      failed: false,
      wipeFailed: false,
    };
  }
  if (!target) {
    const m = failureMessage(err, removalTexts.failedOwn);
    return { unconfirmed: false, failed: true, wipeFailed: false, alert: { message: m.message + removalTexts.forgetInstead, details: m.details } };
  }
  if (call === "remove" && target.wipes) {
    const m = failureMessage(err, removalTexts.failedWipe);
    return {
      unconfirmed: false,
      failed: true,
      wipeFailed: true,
      alert: { message: `${m.message} ${removalTexts.afterWipe(target.providerName, target.account)}`, details: m.details },
    };
  }
  const m = failureMessage(err, removalTexts.failedDelete(target.providerName));
  return {
    unconfirmed: false,
    failed: true,
    wipeFailed: false,
    alert: { message: `${m.message} ${removalTexts.afterDelete(target.account)}`, details: m.details },
  };
}
