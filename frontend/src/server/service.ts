// The remote server service as the server screens call it, from the
// launcher's generated declarations.
import { RemoteServerService } from "../bridge/generated";

export { RemoteServerService };
export type {
  Check,
  ConnectionRequest,
  HostKey,
  Inspection,
  InspectionResult,
  KeyPair,
  KeyRequest,
  Release,
  SSHKey,
  SavedConnection,
  Server,
  ServerChannel,
  ServerUpdate,
  SetupStatus,
  SignInSecrets,
} from "../bridge/generated";

export type RemoteServerCalls = typeof RemoteServerService;
