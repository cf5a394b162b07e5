// The two cloud providers the interface knows, in their order.
export type ProviderKey = "hetzner" | "digitalocean";

export interface Provider {
  key: ProviderKey;
  name: string;
  mark: string;
  colour: string;
  where: string;
  console: string;
  tokenLabel: string;
  account: string;
  tokenHelp: string;
  // The provider's page where API tokens are made.
  tokenPage: string;
}

export const cloudProviders: readonly Provider[] = [
  {
    key: "hetzner",
    name: "Hetzner",
    mark: "H",
    colour: "#d50c2d",
    where: "Germany, Finland, US, Singapore",
    console: "the Hetzner Console",
    tokenLabel: "Hetzner API token",
    account: "Hetzner project",
    tokenHelp: "open a project used only for Wintrope, then Security → API tokens, and generate a token with Read & Write access.",
    tokenPage: "https://console.hetzner.com/projects",
  },
  {
    key: "digitalocean",
    name: "DigitalOcean",
    mark: "DO",
    colour: "#0080ff",
    where: "Europe, North America, Asia-Pacific",
    console: "the DigitalOcean Control Panel",
    tokenLabel: "DigitalOcean API token",
    account: "DigitalOcean account",
    tokenHelp: "generate a new token with Full Access.",
    tokenPage: "https://cloud.digitalocean.com/account/api/tokens",
  },
];

// A key outside the table has no provider (and no name).
export function providerOf(key: string): Provider | undefined {
  return cloudProviders.find((p) => p.key === key);
}

export function providerName(key: string): string {
  return providerOf(key)?.name ?? "";
}
