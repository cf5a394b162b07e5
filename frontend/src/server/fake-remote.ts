// A strict stand-in for the remote server service in tests: every call is
// recorded and waits until the test answers it, unless the test set an
// answer for its method beforehand. Cancelling a call is recorded too.
import type { Call } from "../bridge/client";
import { RemoteServerService, type ConnectionRequest, type RemoteServerCalls, type SavedConnection, type SetupStatus } from "./service";

type Method = keyof RemoteServerCalls;

interface Waiting {
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

export class FakeRemote {
  readonly calls: { method: Method; args: unknown[] }[] = [];
  readonly cancelled: Method[] = [];
  readonly answers: Partial<Record<Method, (...args: unknown[]) => unknown>> = {};
  private readonly waiting = new Map<Method, Waiting[]>();
  readonly service: RemoteServerCalls;

  constructor() {
    const service: Record<string, unknown> = {};
    for (const method of Object.keys(RemoteServerService) as Method[]) {
      service[method] = (...args: unknown[]) => this.call(method, args);
    }
    this.service = service as unknown as RemoteServerCalls;
  }

  callsOf(method: Method): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
  }

  methods(): Method[] {
    return this.calls.map((c) => c.method);
  }

  waitingOn(method: Method): number {
    return this.waiting.get(method)?.length ?? 0;
  }

  resolve(method: Method, value?: unknown): void {
    this.next(method).resolve(value);
  }

  reject(method: Method, err: unknown): void {
    this.next(method).reject(err);
  }

  private next(method: Method): Waiting {
    const w = this.waiting.get(method)?.shift();
    if (!w) throw new Error(`no ${method} call is waiting`);
    return w;
  }

  private call(method: Method, args: unknown[]): Call<unknown> {
    this.calls.push({ method, args });
    const answer = this.answers[method];
    let promise: Promise<unknown>;
    if (answer) {
      try {
        promise = Promise.resolve(answer(...args));
      } catch (err) {
        promise = Promise.reject(err);
      }
    } else {
      promise = new Promise((resolve, reject) => {
        const list = this.waiting.get(method) ?? [];
        list.push({ resolve, reject });
        this.waiting.set(method, list);
      });
    }
    return Object.assign(promise, { cancel: () => void this.cancelled.push(method) });
  }
}

export function fieldFailure(...errors: { field?: string; message: string }[]): Error {
  return new Error(errors.map((e) => e.message).join(" "), { cause: { errors } });
}

export function request(patch: Partial<ConnectionRequest> = {}): ConnectionRequest {
  return {
    address: "",
    port: "22",
    user: "root",
    method: "key",
    privateKey: "",
    passphrase: "",
    password: "",
    sudoPassword: "",
    dedicated: false,
    ...patch,
  };
}

export function draft(patch: Partial<ConnectionRequest> = {}, id = ""): SavedConnection {
  return { id, request: request(patch), publicKey: "", sudoNeeded: false };
}

const noRelease = { version: "", architecture: "", reference: "" };

export function status(patch: Partial<SetupStatus> = {}): SetupStatus {
  return {
    state: "idle",
    attempt: "",
    phase: "",
    message: "",
    details: "",
    log: "",
    checks: [],
    release: noRelease,
    installed: false,
    action: "",
    running: noRelease,
    runningChannel: "",
    previous: noRelease,
    previousChannel: "",
    managedBy: "",
    channel: "",
    cloudProvider: "",
    unconfirmed: false,
    hostKey: "",
    connected: false,
    newerLauncher: false,
    channels: [],
    removed: null,
    ...patch,
  };
}

// Lets pending promise callbacks run.
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
