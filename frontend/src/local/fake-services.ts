// A strict stand-in for the launcher's DeploymentService in tests: every call
// is recorded and waits until the test answers it, unless the test set an
// answer for its method beforehand.
import type { PageSignals } from "./clock";
import { LocalModel } from "./model";
import type { LocalServices } from "./operations";
import type { ImageUpdate, Status } from "./records";

type Method = keyof LocalServices;

interface Waiting {
  resolve(value: unknown): void;
  reject(err: unknown): void;
}

export class FakeServices implements LocalServices {
  readonly calls: { method: Method; args: unknown[] }[] = [];
  // Answers given at once: a function's result, or its thrown error as a
  // failure.
  readonly answers: Partial<Record<Method, (...args: unknown[]) => unknown>> = {};
  private readonly waiting = new Map<Method, Waiting[]>();

  callsOf(method: Method): unknown[][] {
    return this.calls.filter((c) => c.method === method).map((c) => c.args);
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

  private call<T>(method: Method, args: unknown[]): Promise<T> {
    this.calls.push({ method, args });
    const answer = this.answers[method];
    if (answer) {
      try {
        return Promise.resolve(answer(...args) as T);
      } catch (err) {
        return Promise.reject(err);
      }
    }
    return new Promise<T>((resolve, reject) => {
      const list = this.waiting.get(method) ?? [];
      list.push({ resolve: resolve as (v: unknown) => void, reject });
      this.waiting.set(method, list);
    });
  }

  Remote = () => this.call<boolean>("Remote", []);
  Status = () => this.call<never>("Status", []);
  Execute = (...args: Parameters<LocalServices["Execute"]>) => this.call<void>("Execute", args);
  Open = () => this.call<string>("Open", []);
  OpenFiles = () => this.call<void>("OpenFiles", []);
  InstallDocker = () => this.call<void>("InstallDocker", []);
  SetupHelp = (topic: string) => this.call<void>("SetupHelp", [topic]);
  Setup = (...args: Parameters<LocalServices["Setup"]>) => this.call<void>("Setup", args);
  StartDocker = () => this.call<void>("StartDocker", []);
  CheckForUpdates = () => this.call<never>("CheckForUpdates", []);
  SupportReport = (lastError: string) => this.call<string>("SupportReport", [lastError]);
  DiskUsage = () => this.call<never>("DiskUsage", []);
}

// An error as the bridge rejects with it: the launcher's text, and its field
// errors as the cause when there are any.
export function launcherError(message: string, fieldMessages?: string[]): Error {
  return fieldMessages
    ? new Error(message, { cause: { errors: fieldMessages.map((m) => ({ message: m })) } })
    : new Error(message);
}

const noSignals: PageSignals = { onFocus: () => () => undefined, onVisible: () => () => undefined };

const noUpdate: ImageUpdate = { changelog: "", channel: "", release: { version: "", architecture: "", reference: "" }, available: false };

// A started local model over fake services that answer Remote, the status
// the test set last, and an image check that finds nothing newer; the page
// signals never fire.
export function answeringModel(first: Status) {
  const services = new FakeServices();
  let current = first;
  services.answers.Remote = () => false;
  services.answers.Status = () => current;
  services.answers.CheckForUpdates = () => noUpdate;
  const model = new LocalModel({ services, signals: noSignals });
  model.start();
  return {
    services,
    model,
    setCurrent: (s: Status) => {
      current = s;
    },
  };
}
