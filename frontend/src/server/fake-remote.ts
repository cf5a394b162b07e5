// A strict stand-in for the remote server service in tests (see
// WaitingCalls); cancelling a call is recorded too.
import type { Call } from "../bridge/client";
import { WaitingCalls } from "../test/waiting-calls";
import { RemoteServerService, type ConnectionRequest, type RemoteServerCalls, type SavedConnection, type SetupStatus } from "./service";

type Method = keyof RemoteServerCalls;

export class FakeRemote extends WaitingCalls<Method> {
  // The calls the page cancelled, by method.
  readonly cancelled: Method[] = [];
  readonly service: RemoteServerCalls;

  constructor() {
    super();
    const service: Record<string, unknown> = {};
    for (const method of Object.keys(RemoteServerService) as Method[]) {
      service[method] = (...args: unknown[]): Call<unknown> =>
        Object.assign(this.call(method, args), { cancel: () => void this.cancelled.push(method) });
    }
    this.service = service as unknown as RemoteServerCalls;
  }

  methods(): Method[] {
    return this.calls.map((c) => c.method);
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
