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

export interface Catalog {
  currency: string;
  taxIncluded: boolean;
  categories: Category[];
  regions: Region[];
  checkedAt: string;
}

export interface Category {
  name: string;
  title: string;
  note: string;
}

export interface Check {
  name: string;
  status: string;
  message: string;
}

export interface Choice {
  location: string;
  serverType: string;
}

export interface CloudServer {
  cloudProvider: string;
  deployment: string;
  id: string;
  name: string;
  keyID: string;
  location: string;
  serverType: string;
  label: string;
  ipv4: string;
  hostKey: string;
  city: string;
  cores: number;
  memoryGB: number;
  diskGB: number;
  monthlyCents: number;
  currency: string;
  taxIncluded: boolean;
  ipv4Extra: boolean;
  starting: boolean;
  unconfirmed: string;
  deleted: boolean;
  needsToken?: string;
}

export interface CloudStatus {
  connected: boolean;
}

export interface ConnectionRequest {
  address: string;
  port: string;
  user: string;
  method: string;
  privateKey: string;
  passphrase: string;
  password: string;
  sudoPassword: string;
  dedicated: boolean;
}

export interface DefaultSize {
  size: string;
  memoryGB: number;
  serverType: string;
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

export interface HostKey {
  address: string;
  algorithm: string;
  fingerprint: string;
  changed: boolean;
  message?: string;
}

export interface ImageUpdate {
  changelog: string;
  channel: string;
  release: Release;
  available: boolean;
}

export interface Inspection {
  ready: boolean;
  summary: string;
  checks: Check[];
}

export interface InspectionResult {
  hostKey?: HostKey | null;
  inspection?: Inspection | null;
}

export interface KeyPair {
  privateKey: string;
  publicKey: string;
}

export interface KeyRequest {
  passphrase: string;
  confirmPassphrase: string;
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

export interface Location {
  name: string;
  city: string;
  country: string;
  default: boolean;
  ipv4MonthlyCents: number;
  serverTypes: ServerType[];
  defaults: DefaultSize[];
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

export interface Region {
  name: string;
  locations: Location[];
}

export interface Release {
  version: string;
  architecture: string;
  reference: string;
}

export interface SSHKey {
  algorithm: string;
  fingerprint: string;
  protected: boolean;
}

export interface SavedConnection {
  id: string;
  request: ConnectionRequest;
  publicKey: string;
  sudoNeeded: boolean;
  savedKeyPath?: string;
}

export interface Server {
  id: string;
}

export interface ServerChannel {
  name: string;
  label: string;
  description: string;
}

export interface ServerType {
  name: string;
  label: string;
  category: string;
  cpuOption: string;
  dedicated: boolean;
  cores: number;
  memoryGB: number;
  diskGB: number;
  monthlyCents: number;
  trafficBytes: number;
  available: boolean;
  tooSmall: boolean;
}

export interface ServerUpdate {
  release: Release;
  available: boolean;
  changelog: string;
}

export interface SetupRequest {
  action: string;
  startOnLogin: boolean;
}

export interface SetupStatus {
  state: string;
  attempt: string;
  phase: string;
  message: string;
  details: string;
  log: string;
  checks: Check[];
  release: Release;
  installed: boolean;
  action: string;
  running: Release;
  runningChannel: string;
  previous: Release;
  previousChannel: string;
  managedBy: string;
  channel: string;
  cloudProvider: string;
  unconfirmed: boolean;
  hostKey: string;
  connected: boolean;
  newerLauncher: boolean;
  channels: ServerChannel[];
  changedHostKey?: HostKey | null;
  removed: string[] | null;
}

export interface SignInSecrets {
  password: string;
  passphrase: string;
  sudoPassword: string;
}

export interface UpdateAction {
  kind: string;
  label: string;
  enabled: boolean;
  disabledReason?: string;
}

export interface UpdateCheckResult {
  status: UpdateStatus;
  outcome: string;
  dialog: UpdateDialog;
  revealNotice: boolean;
}

export interface UpdateDialog {
  kind: string;
  open: boolean;
  title: string;
  description: string;
  feedback?: UpdateFeedback | null;
  primaryAction?: UpdateAction | null;
  secondaryAction?: UpdateAction | null;
}

export interface UpdateFeedback {
  kind: string;
  message: string;
  progress?: number;
  progressKnown?: boolean;
}

export interface UpdateNotice {
  title: string;
  message: string;
}

export interface UpdateStatus {
  channel: string;
  availableChannels: string[];
  canChangeChannel: boolean;
  enabled: boolean;
  currentVersion: string;
  latestVersion?: string;
  releaseName?: string;
  releaseNotes?: string;
  phase: string;
  message: string;
  failure?: string;
  progress?: number;
  progressKnown?: boolean;
  manualInstall?: boolean;
  notice?: UpdateNotice | null;
  dialog: UpdateDialog;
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
  CheckStatus: (): Call<DeploymentStatus> => call<DeploymentStatus>("DeploymentService.CheckStatus", []),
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

export const RemoteServerService = {
  Servers: (): Call<Server[]> => call<Server[]>("RemoteServerService.Servers", []),
  Adding: (): Call<string> => call<string>("RemoteServerService.Adding", []),
  StartAdding: (source: string): Call<void> => call<void>("RemoteServerService.StartAdding", [source]),
  StopAdding: (): Call<void> => call<void>("RemoteServerService.StopAdding", []),
  Draft: (): Call<SavedConnection> => call<SavedConnection>("RemoteServerService.Draft", []),
  SaveDraft: (draft: SavedConnection): Call<void> => call<void>("RemoteServerService.SaveDraft", [draft]),
  Register: (server: string, request: ConnectionRequest): Call<string> => call<string>("RemoteServerService.Register", [server, request]),
  Inspect: (server: string, fingerprint: string): Call<InspectionResult> => call<InspectionResult>("RemoteServerService.Inspect", [server, fingerprint]),
  TrustHostKey: (server: string, fingerprint: string): Call<void> => call<void>("RemoteServerService.TrustHostKey", [server, fingerprint]),
  Cancel: (server: string): Call<void> => call<void>("RemoteServerService.Cancel", [server]),
  GenerateSSHKey: (request: KeyRequest): Call<KeyPair> => call<KeyPair>("RemoteServerService.GenerateSSHKey", [request]),
  DescribeSSHKey: (privateKey: string): Call<SSHKey> => call<SSHKey>("RemoteServerService.DescribeSSHKey", [privateKey]),
  SaveSSHKey: (server: string): Call<string> => call<string>("RemoteServerService.SaveSSHKey", [server]),
  StartSetup: (server: string): Call<void> => call<void>("RemoteServerService.StartSetup", [server]),
  SetupStatus: (server: string): Call<SetupStatus> => call<SetupStatus>("RemoteServerService.SetupStatus", [server]),
  RefreshDetails: (server: string): Call<SetupStatus> => call<SetupStatus>("RemoteServerService.RefreshDetails", [server]),
  SupportReport: (server: string): Call<string> => call<string>("RemoteServerService.SupportReport", [server]),
  NeededSecrets: (server: string): Call<string[] | null> => call<string[] | null>("RemoteServerService.NeededSecrets", [server]),
  ProvideSecrets: (server: string, secrets: SignInSecrets): Call<void> => call<void>("RemoteServerService.ProvideSecrets", [server, secrets]),
  Connect: (server: string): Call<void> => call<void>("RemoteServerService.Connect", [server]),
  Disconnect: (server: string): Call<void> => call<void>("RemoteServerService.Disconnect", [server]),
  Open: (server: string): Call<string> => call<string>("RemoteServerService.Open", [server]),
  OpenTerminal: (server: string, columns: number, rows: number): Call<string> => call<string>("RemoteServerService.OpenTerminal", [server, columns, rows]),
  OpenHostTerminal: (server: string, columns: number, rows: number): Call<string> => call<string>("RemoteServerService.OpenHostTerminal", [server, columns, rows]),
  SwitchChannel: (server: string, channel: string): Call<void> => call<void>("RemoteServerService.SwitchChannel", [server, channel]),
  CheckForUpdates: (server: string): Call<ServerUpdate> => call<ServerUpdate>("RemoteServerService.CheckForUpdates", [server]),
  Update: (server: string): Call<void> => call<void>("RemoteServerService.Update", [server]),
  Revert: (server: string): Call<void> => call<void>("RemoteServerService.Revert", [server]),
  Repair: (server: string): Call<void> => call<void>("RemoteServerService.Repair", [server]),
  Remove: (server: string, confirmation: string): Call<void> => call<void>("RemoteServerService.Remove", [server, confirmation]),
  RemoveWithoutWiping: (server: string, confirmation: string): Call<void> => call<void>("RemoteServerService.RemoveWithoutWiping", [server, confirmation]),
  Forget: (server: string): Call<void> => call<void>("RemoteServerService.Forget", [server]),
};

export const TerminalService = {
  Read: (id: string, offset: number): Call<Output> => call<Output>("TerminalService.Read", [id, offset]),
  Write: (id: string, text: string): Call<void> => call<void>("TerminalService.Write", [id, text]),
  Resize: (id: string, columns: number, rows: number): Call<void> => call<void>("TerminalService.Resize", [id, columns, rows]),
  End: (id: string): Call<void> => call<void>("TerminalService.End", [id]),
};

export const CloudProviderService = {
  Status: (key: string): Call<CloudStatus> => call<CloudStatus>("CloudProviderService.Status", [key]),
  SaveToken: (key: string, token: string): Call<void> => call<void>("CloudProviderService.SaveToken", [key, token]),
  Catalog: (key: string, refresh: boolean): Call<Catalog> => call<Catalog>("CloudProviderService.Catalog", [key, refresh]),
  Choose: (key: string, choice: Choice): Call<void> => call<void>("CloudProviderService.Choose", [key, choice]),
  Choice: (key: string): Call<Choice> => call<Choice>("CloudProviderService.Choice", [key]),
  CreateServer: (key: string, location: string, serverType: string): Call<string> => call<string>("CloudProviderService.CreateServer", [key, location, serverType]),
  CheckUnconfirmed: (key: string, name: string): Call<void> => call<void>("CloudProviderService.CheckUnconfirmed", [key, name]),
  ForgetUnconfirmed: (key: string, name: string): Call<void> => call<void>("CloudProviderService.ForgetUnconfirmed", [key, name]),
  Servers: (): Call<CloudServer[]> => call<CloudServer[]>("CloudProviderService.Servers", []),
};

export const LogService = {
  Recent: (): Call<Recent> => call<Recent>("LogService.Recent", []),
  Failed: (place: string, message: string): Call<void> => call<void>("LogService.Failed", [place, message]),
};

export const UpdateService = {
  GetStatus: (): Call<UpdateStatus> => call<UpdateStatus>("UpdateService.GetStatus", []),
  CheckForUpdates: (): Call<UpdateCheckResult> => call<UpdateCheckResult>("UpdateService.CheckForUpdates", []),
  CheckInBackground: (): Call<void> => call<void>("UpdateService.CheckInBackground", []),
  DownloadUpdate: (): Call<UpdateStatus> => call<UpdateStatus>("UpdateService.DownloadUpdate", []),
  RestartToUpdate: (): Call<void> => call<void>("UpdateService.RestartToUpdate", []),
  SetChannel: (channel: string): Call<UpdateStatus> => call<UpdateStatus>("UpdateService.SetChannel", [channel]),
};
