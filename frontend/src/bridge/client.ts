// Calls to the launcher's bound methods. The protocol is the same in the
// window (the wintrope://app/ scheme) and in the browser tests (a loopback
// door): relative requests, so the page never names its transport.
//
//   POST /rpc/<Service>.<Method>  with the arguments as a JSON array and the
//                                 call's id in X-Call-Id
//   POST /cancel                  with the call id: ends the method's context
//
// In the tests the harness puts the door's secret in
// window.__wintropeBridge.token; it travels in X-Wintrope-Bridge.

declare global {
  interface Window {
    __wintropeBridge?: { token?: string };
  }
}

// A call in flight: a promise of the result that can be cancelled. A
// cancelled call rejects with a CancelledError.
export type Call<T> = Promise<T> & { cancel(): void };

export class CancelledError extends Error {
  constructor() {
    super("The call was cancelled.");
    this.name = "CancelledError";
  }
}

export function isCancelled(err: unknown): boolean {
  return err instanceof CancelledError;
}

export function bridgeHeaders(): Record<string, string> {
  const token = typeof window === "undefined" ? undefined : window.__wintropeBridge?.token;
  return token ? { "X-Wintrope-Bridge": token } : {};
}

function newCallId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

interface Answer {
  ok?: unknown;
  result?: unknown;
  message?: unknown;
  cause?: unknown;
}

// Calls name ("Service.Method") with args in order. A failed call rejects
// with an Error whose message is the launcher's error text and whose cause is
// the error form the service gave (for field errors, {"errors": [...]}).
export function call<T>(name: string, args: unknown[]): Call<T> {
  const id = newCallId();
  const controller = new AbortController();
  let settled = false;
  let cancelled = false;

  const run = async (): Promise<T> => {
    let response: Response;
    try {
      response = await fetch(`/rpc/${name}`, {
        method: "POST",
        headers: { ...bridgeHeaders(), "Content-Type": "application/json", "X-Call-Id": id },
        body: JSON.stringify(args),
        signal: controller.signal,
      });
    } catch (err) {
      if (cancelled) throw new CancelledError();
      throw new Error(`Could not reach Launcher: ${err instanceof Error ? err.message : String(err)}`);
    }
    let answer: Answer | null = null;
    try {
      answer = (await response.json()) as Answer;
    } catch {
      // Not the protocol's answer: reported below by its status.
    }
    if (cancelled) throw new CancelledError();
    if (answer && answer.ok === true) return answer.result as T;
    if (answer && answer.ok === false && typeof answer.message === "string") {
      throw answer.cause == null ? new Error(answer.message) : new Error(answer.message, { cause: answer.cause });
    }
    throw new Error(`Launcher answered ${name} with HTTP ${response.status}.`);
  };

  const promise = run().finally(() => {
    settled = true;
  });
  return Object.assign(promise, {
    cancel() {
      if (settled || cancelled) return;
      cancelled = true;
      controller.abort();
      // The launcher is not told of an aborted request: the id ends the call.
      void fetch("/cancel", { method: "POST", headers: { ...bridgeHeaders(), "Content-Type": "text/plain" }, body: id }).catch(
        () => undefined,
      );
    },
  });
}
