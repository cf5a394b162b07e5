// How the server page describes a server that a cloud account created, from
// its cloud record.
import { memoryText, money } from "./catalog";
import { providerName } from "./providers";
import type { CloudServer } from "./service";

export const serverDetailTexts = {
  aMonth: (price: string) => `${price} a month`,
  inCity: (city: string) => ` in ${city}`,
  machine: (kind: string, cores: number, memory: string, disk: number) => `${kind} · ${cores} vCPU · ${memory} GB · ${disk} GB disk`,
  ipv4Extra: "plus the IPv4 address",
  excludingTax: "excluding tax",
  cloudServer: (provider: string) => `${provider} server`,
};

type Record = Pick<CloudServer, "cloudProvider" | "label" | "serverType" | "city" | "cores" | "memoryGB" | "diskGB" | "monthlyCents" | "currency" | "taxIncluded" | "ipv4Extra">;

// The provider's name, or its key for one the interface does not know.
export function providerShown(key: string): string {
  return providerName(key) || key;
}

function kind(r: Pick<Record, "label" | "serverType">): string {
  return r.label || r.serverType;
}

// The monthly price in the record's currency (euro when it names none);
// empty when the record has no price.
export function monthlyPrice(r: Pick<Record, "monthlyCents" | "currency">): string {
  if (!Number.isFinite(r.monthlyCents) || r.monthlyCents <= 0) return "";
  return money(r.monthlyCents, r.currency || "EUR");
}

// The home's "Server" tool: «provider» · «label or type» in «city» · «price» a
// month, without the parts the record has no value for.
export function cloudSummary(r: Record): string {
  let text = `${providerShown(r.cloudProvider)} · ${kind(r)}`;
  if (r.city) text += serverDetailTexts.inCity(r.city);
  const price = monthlyPrice(r);
  if (price) text += ` · ${serverDetailTexts.aMonth(price)}`;
  return text;
}

// The Advanced page's "Server" row.
export function cloudMachine(r: Record): string {
  return serverDetailTexts.machine(kind(r), r.cores, memoryText(r.memoryGB), r.diskGB);
}

// The Advanced page's "Price" row: the price, then what it leaves out.
export function cloudPrice(r: Record): string {
  const price = monthlyPrice(r);
  if (!price) return "";
  const parts = [price];
  if (r.ipv4Extra) parts.push(serverDetailTexts.ipv4Extra);
  if (!r.taxIncluded) parts.push(serverDetailTexts.excludingTax);
  return parts.join(", ");
}
