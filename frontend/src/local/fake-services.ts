// A strict stand-in for the launcher's DeploymentService in tests (see
// WaitingCalls).
import { WaitingCalls } from "../test/waiting-calls";
import type { Clock, PageSignals } from "./clock";
import { LocalModel } from "./model";
import type { LocalServices } from "./operations";
import type { ImageUpdate, Status } from "./records";

type Method = keyof LocalServices;

export class FakeServices extends WaitingCalls<Method> implements LocalServices {
  Remote = () => this.call<boolean>("Remote", []);
  Status = () => this.call<never>("Status", []);
  CheckStatus = () => this.call<never>("CheckStatus", []);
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

// Timers that never fire: a test reads the status when it says so, and a
// slow run cannot slip an extra poll in between.
const stillClock: Clock = {
  setTimeout: () => undefined,
  clearTimeout: () => undefined,
  setInterval: () => undefined,
  clearInterval: () => undefined,
};

const noUpdate: ImageUpdate = { changelog: "", channel: "", release: { version: "", architecture: "", reference: "" }, available: false };

// A started local model over fake services that answer Remote, the status
// the test set last, and an image check that finds nothing newer; the page
// signals and timers never fire.
export function answeringModel(first: Status) {
  const services = new FakeServices();
  let current = first;
  services.answers.Remote = () => false;
  services.answers.Status = () => current;
  services.answers.CheckStatus = () => current;
  services.answers.CheckForUpdates = () => noUpdate;
  const model = new LocalModel({ services, clock: stillClock, signals: noSignals });
  model.start();
  return {
    services,
    model,
    setCurrent: (s: Status) => {
      current = s;
    },
  };
}
