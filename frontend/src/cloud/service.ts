// The cloud provider service as the cloud screens call it, from the
// launcher's generated declarations.
import { CloudProviderService } from "../bridge/generated";

export { CloudProviderService };
export type { Catalog, Category, Choice, CloudServer, CloudStatus, DefaultSize, Location, Region, ServerType } from "../bridge/generated";

export type CloudCalls = typeof CloudProviderService;
