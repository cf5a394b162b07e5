import { describe, expect, it } from "vitest";

import { cloudServer } from "./fake-cloud";
import { cloudPrice, cloudMachine, cloudSummary } from "./server-details";

describe("a created server's description", () => {
  it.each([
    ["all parts", {}, "Hetzner · CX22 in Falkenstein · €5.00 a month", "CX22 · 2 vCPU · 4 GB · 40 GB disk", "€5.00, plus the IPv4 address"],
    ["no city, no label", { city: "", label: "" }, "Hetzner · cx22 · €5.00 a month", "cx22 · 2 vCPU · 4 GB · 40 GB disk", "€5.00, plus the IPv4 address"],
    ["no price", { monthlyCents: 0 }, "Hetzner · CX22 in Falkenstein", "CX22 · 2 vCPU · 4 GB · 40 GB disk", ""],
    [
      "dollars without tax, the address included",
      { cloudProvider: "digitalocean", label: "s-2vcpu-4gb", currency: "USD", monthlyCents: 2400, taxIncluded: false, ipv4Extra: false, city: "Frankfurt", memoryGB: 0.5 },
      "DigitalOcean · s-2vcpu-4gb in Frankfurt · $24.00 a month",
      "s-2vcpu-4gb · 2 vCPU · 0.5 GB · 40 GB disk",
      "$24.00, excluding tax",
    ],
    ["no currency: euro", { currency: "", ipv4Extra: false, taxIncluded: false }, "Hetzner · CX22 in Falkenstein · €5.00 a month", "CX22 · 2 vCPU · 4 GB · 40 GB disk", "€5.00, excluding tax"],
    ["a provider the interface does not know", { cloudProvider: "aws" }, "aws · CX22 in Falkenstein · €5.00 a month", "CX22 · 2 vCPU · 4 GB · 40 GB disk", "€5.00, plus the IPv4 address"],
  ])("%s", (_name, patch, summary, machine, price) => {
    const r = cloudServer(patch);
    expect(cloudSummary(r)).toBe(summary);
    expect(cloudMachine(r)).toBe(machine);
    expect(cloudPrice(r)).toBe(price);
  });
});
