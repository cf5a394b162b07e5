// A strict stand-in for the cloud provider service in tests (see
// WaitingCalls), and catalog records built from a few fields.
import type { Call } from "../bridge/client";
import { WaitingCalls } from "../test/waiting-calls";
import { CloudProviderService, type Catalog, type CloudCalls, type CloudServer, type DefaultSize, type Location, type ServerType } from "./service";

type Method = keyof CloudCalls;

export class FakeCloud extends WaitingCalls<Method> {
  readonly service: CloudCalls;

  constructor() {
    super();
    const service: Record<string, unknown> = {};
    for (const method of Object.keys(CloudProviderService) as Method[]) {
      service[method] = (...args: unknown[]): Call<unknown> => Object.assign(this.call(method, args), { cancel: () => undefined });
    }
    this.service = service as unknown as CloudCalls;
  }

  methods(): Method[] {
    return this.calls.map((c) => c.method);
  }
}

export function serverType(name: string, patch: Partial<ServerType> = {}): ServerType {
  return {
    name,
    label: name.toUpperCase(),
    category: "shared",
    cpuOption: "",
    dedicated: false,
    cores: 2,
    memoryGB: 4,
    diskGB: 40,
    monthlyCents: 500,
    trafficBytes: 20 * 2 ** 40,
    available: true,
    tooSmall: false,
    ...patch,
  };
}

export function size(name: string, memoryGB: number, type: string): DefaultSize {
  return { size: name, memoryGB, serverType: type };
}

export function location(name: string, city: string, types: ServerType[], defaults: DefaultSize[], patch: Partial<Location> = {}): Location {
  return { name, city, country: "", default: false, ipv4MonthlyCents: 0, serverTypes: types, defaults, ...patch };
}

export function catalog(regions: { name: string; locations: Location[] }[], patch: Partial<Catalog> = {}): Catalog {
  return {
    currency: "EUR",
    taxIncluded: true,
    categories: [{ name: "shared", title: "Shared vCPU", note: "" }],
    regions,
    checkedAt: "",
    ...patch,
  };
}

export function cloudServer(patch: Partial<CloudServer> = {}): CloudServer {
  return {
    cloudProvider: "hetzner",
    deployment: "",
    id: "",
    name: "wintrope-abc123",
    keyID: "",
    location: "fsn1",
    serverType: "cx22",
    label: "CX22",
    ipv4: "",
    hostKey: "",
    city: "Falkenstein",
    cores: 2,
    memoryGB: 4,
    diskGB: 40,
    monthlyCents: 500,
    currency: "EUR",
    taxIncluded: true,
    ipv4Extra: true,
    starting: false,
    unconfirmed: "",
    deleted: false,
    ...patch,
  };
}
