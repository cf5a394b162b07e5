import { call } from "../bridge/client";
import type { LocalServices } from "./operations";
import type { ActionRequest, ImageUpdate, SetupRequest, Status } from "./records";

// The launcher's DeploymentService, called by its bound names.
export const deploymentService: LocalServices = {
  Remote: () => call<boolean>("DeploymentService.Remote", []),
  Status: () => call<Status>("DeploymentService.Status", []),
  Execute: (request: ActionRequest) => call<void>("DeploymentService.Execute", [request]),
  Open: () => call<string>("DeploymentService.Open", []),
  OpenFiles: () => call<void>("DeploymentService.OpenFiles", []),
  InstallDocker: () => call<void>("DeploymentService.InstallDocker", []),
  SetupHelp: (topic: string) => call<void>("DeploymentService.SetupHelp", [topic]),
  Setup: (request: SetupRequest) => call<void>("DeploymentService.Setup", [request]),
  StartDocker: () => call<void>("DeploymentService.StartDocker", []),
  CheckForUpdates: () => call<ImageUpdate>("DeploymentService.CheckForUpdates", []),
  SupportReport: (lastError: string) => call<string>("DeploymentService.SupportReport", [lastError]),
};
