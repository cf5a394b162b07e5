import type { DiskUsage } from "../bridge/generated";
import type { ActionRequest, ImageUpdate, SetupRequest, Status } from "./records";

// The calls of the launcher's DeploymentService that this computer's screens
// make. The generated stubs fit it; tests give a fake.
export interface LocalServices {
  Remote(): Promise<boolean>;
  Status(): Promise<Status>;
  // The status asked afresh, for the user's explicit check.
  CheckStatus(): Promise<Status>;
  Execute(request: ActionRequest): Promise<void>;
  Open(): Promise<string>;
  OpenFiles(): Promise<void>;
  InstallDocker(): Promise<void>;
  SetupHelp(topic: string): Promise<void>;
  Setup(request: SetupRequest): Promise<void>;
  StartDocker(): Promise<void>;
  CheckForUpdates(): Promise<ImageUpdate>;
  SupportReport(lastError: string): Promise<string>;
  DiskUsage(): Promise<DiskUsage>;
}

// Where an action's feedback shows: this computer's main screen, the update
// dialog, the release channels card, and two rows of the tools list.
export type Place = "main" | "updates" | "channels" | "files" | "repair";

export interface OperationTexts {
  progress: string;
  failure: string;
  notice?: string;
  // Absent where the caller gives the place.
  place?: Place;
}

export const operationTexts = {
  start: { progress: "Starting Wintrope…", failure: "Could not start Wintrope. Try again.", place: "main" },
  open: { progress: "Opening Wintrope…", failure: "Could not open Wintrope. Try again.", place: "main" },
  startAndOpen: {
    progress: "Starting Wintrope…",
    failure: "Could not start and open Wintrope. Try again.",
    place: "main",
  },
  install: { progress: "Downloading Wintrope…", failure: "Could not download Wintrope. Try again.", place: "main" },
  prepare: {
    progress: "Downloading Wintrope…",
    failure: "Could not download Wintrope. Try again.",
    notice: "Ready to apply. Wintrope has not been restarted.",
    place: "channels",
  },
  downloadUpdate: {
    progress: "Downloading Wintrope…",
    failure: "Could not download Wintrope. Try again.",
    place: "updates",
  },
  apply: {
    progress: "Starting the prepared version…",
    failure: "Could not start the prepared version. Try again.",
    notice: "Wintrope is running with the prepared version. Your saved data has been kept.",
  },
  repair: {
    progress: "Repairing Wintrope…",
    failure: "Could not repair Wintrope. Try again.",
    notice: "Repair finished. Your saved data has been kept.",
  },
  revert: {
    progress: "Reverting Wintrope…",
    failure: "Could not revert Wintrope. Try again.",
    notice: "Wintrope is running the previous version again.",
    place: "main",
  },
  stop: { progress: "Stopping Wintrope…", failure: "Could not stop Wintrope. Try again.", place: "main" },
  openFiles: { progress: "Opening files…", failure: "Could not open your Wintrope folder. Try again.", place: "files" },
  installDocker: {
    progress: "Opening Docker’s website…",
    failure: "Could not open Docker’s website. Try again.",
    place: "main",
  },
  setupStep: { progress: "Setting up Wintrope…", failure: "Could not continue setup. Try again.", place: "main" },
  virtualizationHelp: {
    progress: "Opening instructions…",
    failure: "Could not open the instructions. Try again.",
    place: "main",
  },
  requirementsHelp: {
    progress: "Opening requirements…",
    failure: "Could not open the requirements. Try again.",
    place: "main",
  },
  startDocker: {
    progress: "Starting Docker Desktop…",
    failure: "Could not start Docker Desktop. Try again.",
    place: "main",
  },
  checkSetup: { progress: "Checking setup…", failure: "", place: "main" },
} as const satisfies Record<string, OperationTexts>;

export type OperationName = keyof typeof operationTexts;

// The setup step's progress text depends on the step.
export function setupStepProgress(step: string): string {
  if (step === "restart") return "Restarting Windows…";
  if (step === "open_docker") return "Opening Docker…";
  return operationTexts.setupStep.progress;
}

// The setup steps that the view's primary actions ask for.
export const setupSteps: Record<string, string> = {
  setup: "begin",
  continue_setup: "continue",
  restart_setup: "restart",
  open_docker_setup: "open_docker",
};

export type Maintenance = "apply" | "repair" | "revert" | "stop";

// The actions whose failure the status itself reports as its last failure
// (they start Wintrope).
export const startingActions: ReadonlySet<string> = new Set(["start", "apply", "repair", "revert"]);
