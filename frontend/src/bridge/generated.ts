// Generated from the launcher's bound services by `uihost --print-bridge-types`
// (scripts/bridge-types.sh). Do not edit: a test compares this file with the C++ side.
import { call, type Call } from "./client";

export interface ActionFailure {
  action: string;
  at: string;
  message: string;
  summary: string;
}

export interface ActionRequest {
  action: string;
  channel: string;
  preparedImageID: string;
  confirmInterruption: boolean;
}

export interface DeploymentStatus {
  lastFailure?: ActionFailure | null;
  warnings?: Warning[];
  setup?: LocalSetupStatus | null;
  view: View;
  dockerReady: boolean;
  dockerContext: string;
  containerState: string;
  browserReady: boolean;
  busy: string;
  message: string;
  imageID: string;
  previousImageID: string;
  channels: LocalChannel[];
  defaultChannel: string;
  updateChannel: string;
  installed: PreparedImage | null;
  prepared: PreparedImage | null;
  previous: PreparedImage | null;
  canApply: boolean;
  canRevert: boolean;
  launcherVersion: string;
  url: string;
  canBuild: boolean;
  canReset: boolean;
  buildOutput: string;
}

export interface DiskUsage {
  homeVolume: number;
  dataFolder: number;
  images: number;
  imageCount: number;
}

export interface ImageUpdate {
  changelog: string;
  channel: string;
  release: Release;
  available: boolean;
}

export interface LocalChannel {
  name: string;
  label: string;
  description: string;
  available: boolean;
  build: boolean;
}

export interface LocalSetupStatus {
  active: boolean;
  automatic: boolean;
  canConfigure: boolean;
  startOnLogin: boolean;
}

export interface Output {
  data: string | null;
  next: number;
  ended: boolean;
}

export interface PreparedImage {
  reused?: boolean;
  release?: Release | null;
  channel: string;
  imageID: string;
  preparedAt: string;
}

export interface Recent {
  text: string;
  earlier: boolean;
  path: string;
}

export interface Release {
  version: string;
  architecture: string;
  reference: string;
}

export interface SetupRequest {
  action: string;
  startOnLogin: boolean;
}

export interface View {
  startFailed: boolean;
  title: string;
  description: string;
  details?: string;
  primaryAction: string;
  primaryLabel: string;
  canRepair: boolean;
  canOpenTerminal: boolean;
  canMaintain: boolean;
  canStart: boolean;
  canStop: boolean;
  waitingForDocker: boolean;
}

export interface Warning {
  message: string;
  details?: string;
}

export const Shell = {
  OpenURL: (url: string): Call<void> => call<void>("Shell.OpenURL", [url]),
  SetClipboardText: (text: string): Call<void> => call<void>("Shell.SetClipboardText", [text]),
};

export const DeploymentService = {
  Status: (): Call<DeploymentStatus> => call<DeploymentStatus>("DeploymentService.Status", []),
  Execute: (request: ActionRequest): Call<void> => call<void>("DeploymentService.Execute", [request]),
  Open: (): Call<string> => call<string>("DeploymentService.Open", []),
  CheckForUpdates: (): Call<ImageUpdate> => call<ImageUpdate>("DeploymentService.CheckForUpdates", []),
  DiskUsage: (): Call<DiskUsage> => call<DiskUsage>("DeploymentService.DiskUsage", []),
  SupportReport: (lastError: string): Call<string> => call<string>("DeploymentService.SupportReport", [lastError]),
  OpenFiles: (): Call<void> => call<void>("DeploymentService.OpenFiles", []),
  OpenTerminal: (columns: number, rows: number): Call<string> => call<string>("DeploymentService.OpenTerminal", [columns, rows]),
  InstallDocker: (): Call<void> => call<void>("DeploymentService.InstallDocker", []),
  SetupHelp: (topic: string): Call<void> => call<void>("DeploymentService.SetupHelp", [topic]),
  Setup: (request: SetupRequest): Call<void> => call<void>("DeploymentService.Setup", [request]),
  StartDocker: (): Call<void> => call<void>("DeploymentService.StartDocker", []),
  Remote: (): Call<boolean> => call<boolean>("DeploymentService.Remote", []),
};

export const TerminalService = {
  Read: (id: string, offset: number): Call<Output> => call<Output>("TerminalService.Read", [id, offset]),
  Write: (id: string, text: string): Call<void> => call<void>("TerminalService.Write", [id, text]),
  Resize: (id: string, columns: number, rows: number): Call<void> => call<void>("TerminalService.Resize", [id, columns, rows]),
  End: (id: string): Call<void> => call<void>("TerminalService.End", [id]),
};

export const LogService = {
  Recent: (): Call<Recent> => call<Recent>("LogService.Recent", []),
  Failed: (place: string, message: string): Call<void> => call<void>("LogService.Failed", [place, message]),
};
