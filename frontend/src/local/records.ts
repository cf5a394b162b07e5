// The local deployment's records as the launcher sends them. These mirror the
// C++ records' JSON keys until the generated declarations carry them.

export interface Release {
  version: string;
  architecture: string;
  reference: string;
}

export interface PreparedImage {
  reused?: boolean;
  release?: Release;
  channel: string;
  imageID: string;
  preparedAt: string;
}

export interface ActionFailure {
  action: string;
  at: string;
  message: string;
  summary: string;
}

export interface Warning {
  message: string;
  details?: string;
}

export interface SetupStatus {
  active: boolean;
  automatic: boolean;
  canConfigure: boolean;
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

export interface Channel {
  name: string;
  label: string;
  description: string;
  available: boolean;
  build: boolean;
}

export interface Status {
  lastFailure?: ActionFailure;
  warnings?: Warning[];
  setup?: SetupStatus;
  view: View;
  dockerReady: boolean;
  dockerContext: string;
  containerState: string;
  browserReady: boolean;
  busy: string;
  message: string;
  imageID: string;
  previousImageID: string;
  channels: Channel[];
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

export interface ActionRequest {
  action: string;
  channel: string;
  preparedImageID: string;
  confirmInterruption: boolean;
}

export interface SetupRequest {
  action: string;
  startOnLogin: boolean;
}

export interface ImageUpdate {
  changelog: string;
  channel: string;
  release: Release;
  available: boolean;
}
