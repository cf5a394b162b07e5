// The local deployment's records under the names these screens use.
export type {
  ActionFailure,
  ActionRequest,
  ImageUpdate,
  LocalChannel as Channel,
  LocalSetupStatus as SetupStatus,
  PreparedImage,
  Release,
  DeploymentStatus as Status,
  SetupRequest,
  View,
  Warning,
} from "../bridge/generated";
