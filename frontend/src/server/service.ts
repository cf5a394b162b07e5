// The remote server service as the server screens call it: its records and
// methods, typed here until the launcher's generated declarations carry them.
import { call, type Call } from "../bridge/client";

export interface ConnectionRequest {
  address: string;
  port: string;
  user: string;
  method: string; // "key" or "password"
  privateKey: string;
  passphrase: string;
  password: string;
  sudoPassword: string;
  dedicated: boolean;
}

export interface SavedConnection {
  id: string;
  request: ConnectionRequest;
  publicKey: string;
  sudoNeeded: boolean;
}

export interface SignInSecrets {
  password: string;
  passphrase: string;
  sudoPassword: string;
}

export interface HostKey {
  address: string;
  algorithm: string;
  fingerprint: string;
  changed: boolean;
  message?: string;
}

export interface Check {
  name: string;
  status: string; // "ok", "warning" or "blocked"
  message: string;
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

export interface KeyRequest {
  passphrase: string;
  confirmPassphrase: string;
}

export interface KeyPair {
  privateKey: string;
  publicKey: string;
}

export interface SSHKey {
  algorithm: string;
  fingerprint: string;
  protected: boolean;
}

export interface ServerRelease {
  version: string;
  architecture: string;
  reference: string;
}

export interface ServerChannel {
  name: string;
  label: string;
  description: string;
}

export interface SetupStatus {
  state: string;
  attempt: string;
  phase: string;
  message: string;
  details: string;
  log: string;
  checks: Check[] | null;
  release: ServerRelease;
  installed: boolean;
  action: string;
  running: ServerRelease;
  runningChannel: string;
  previous: ServerRelease;
  previousChannel: string;
  managedBy: string;
  channel: string;
  cloudProvider: string;
  unconfirmed: boolean;
  hostKey: string;
  connected: boolean;
  newerLauncher: boolean;
  channels: ServerChannel[] | null;
  changedHostKey?: HostKey | null;
  removed: string[] | null;
}

export interface ServerEntry {
  id: string;
}

export interface ServerUpdate {
  available: boolean;
  release: ServerRelease;
  notes?: string;
}

const method =
  <A extends unknown[], R>(name: string) =>
  (...args: A): Call<R> =>
    call<R>(`RemoteServerService.${name}`, args);

export const RemoteServerService = {
  Servers: method<[], ServerEntry[] | null>("Servers"),
  Adding: method<[], string>("Adding"),
  StartAdding: method<[source: string], void>("StartAdding"),
  StopAdding: method<[], void>("StopAdding"),
  Draft: method<[], SavedConnection>("Draft"),
  SaveDraft: method<[draft: SavedConnection], void>("SaveDraft"),
  Register: method<[server: string, request: ConnectionRequest], string>("Register"),
  Inspect: method<[server: string, fingerprint: string], InspectionResult>("Inspect"),
  TrustHostKey: method<[server: string, fingerprint: string], void>("TrustHostKey"),
  Cancel: method<[server: string], void>("Cancel"),
  GenerateSSHKey: method<[request: KeyRequest], KeyPair>("GenerateSSHKey"),
  DescribeSSHKey: method<[privateKey: string], SSHKey>("DescribeSSHKey"),
  SaveSSHKey: method<[server: string], string>("SaveSSHKey"),
  StartSetup: method<[server: string], void>("StartSetup"),
  SetupStatus: method<[server: string], SetupStatus>("SetupStatus"),
  RefreshDetails: method<[server: string], SetupStatus>("RefreshDetails"),
  SupportReport: method<[server: string], string>("SupportReport"),
  NeededSecrets: method<[server: string], string[] | null>("NeededSecrets"),
  ProvideSecrets: method<[server: string, secrets: SignInSecrets], void>("ProvideSecrets"),
  Connect: method<[server: string], void>("Connect"),
  Disconnect: method<[server: string], void>("Disconnect"),
  Open: method<[server: string], string>("Open"),
  OpenTerminal: method<[server: string, columns: number, rows: number], string>("OpenTerminal"),
  OpenHostTerminal: method<[server: string, columns: number, rows: number], string>("OpenHostTerminal"),
  SwitchChannel: method<[server: string, channel: string], void>("SwitchChannel"),
  CheckForUpdates: method<[server: string], ServerUpdate>("CheckForUpdates"),
  Update: method<[server: string], void>("Update"),
  Revert: method<[server: string], void>("Revert"),
  Repair: method<[server: string], void>("Repair"),
  Remove: method<[server: string, confirmation: string], void>("Remove"),
  RemoveWithoutWiping: method<[server: string, confirmation: string], void>("RemoveWithoutWiping"),
  Forget: method<[server: string], void>("Forget"),
};

export type RemoteServerCalls = typeof RemoteServerService;
