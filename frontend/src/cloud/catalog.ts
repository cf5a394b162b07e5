// The rules of the server choice, as pure functions over the catalog: money,
// the preselection, the preferred suggested size, the cheaper or other
// location, and the texts of cards and the price note.
import type { Catalog, DefaultSize, Location, Region, ServerType } from "./service";

export const soldOutPrefix = "sold-out:";

const fallbackCurrency = "EUR";

// Cents as an exact decimal text: cents can exceed what a division by 100
// keeps exactly.
function decimalOf(cents: number): string {
  const whole = Number.isSafeInteger(cents) ? cents : Math.round(cents);
  const negative = whole < 0;
  const digits = BigInt(Math.abs(whole)).toString().padStart(3, "0");
  return `${negative ? "-" : ""}${digits.slice(0, -2)}.${digits.slice(-2)}`;
}

function currencyFormat(currency: string): Intl.NumberFormat {
  try {
    return new Intl.NumberFormat("en", { style: "currency", currency: currency || fallbackCurrency });
  } catch {
    // A malformed code from a provider must not blank the page.
    return new Intl.NumberFormat("en", { style: "currency", currency: fallbackCurrency });
  }
}

// Amounts in cents, in the given currency (euro when none is given or the
// code is not one).
export function money(cents: number, currency: string): string {
  if (!Number.isFinite(cents)) return "";
  // The formatter takes decimal texts exactly; its types know numbers only.
  return currencyFormat(currency).format(decimalOf(cents) as unknown as number);
}

const gbFormat = new Intl.NumberFormat("en", { maximumFractionDigits: 2 });
const tbFormat = new Intl.NumberFormat("en", { maximumFractionDigits: 1 });

export function memoryText(gb: number): string {
  return gbFormat.format(gb);
}

// Traffic in tebibytes, to one decimal.
export function trafficText(bytes: number): string {
  return tbFormat.format(bytes / 2 ** 40);
}

// The place's name: the text before the first comma.
export function cityOf(location: Pick<Location, "city">): string {
  const i = location.city.indexOf(",");
  return (i < 0 ? location.city : location.city.slice(0, i)).trim();
}

export function regionsOf(catalog: Catalog | null): Region[] {
  return catalog?.regions ?? [];
}

export function locationsOf(region: Region | undefined): Location[] {
  return region?.locations ?? [];
}

export function typesOf(location: Location | undefined): ServerType[] {
  return location?.serverTypes ?? [];
}

export function sizesOf(location: Location | undefined): DefaultSize[] {
  return location?.defaults ?? [];
}

// The choice value of a suggested size: its server type, or "sold-out:" and
// the size's name when there is none here.
export function sizeValue(size: DefaultSize): string {
  return size.serverType ? size.serverType : soldOutPrefix + size.size;
}

// The "recommended" size that has a server type, else the first size with
// one, else the first size.
export function preferredSize(location: Location | undefined): DefaultSize | undefined {
  const sizes = sizesOf(location);
  return sizes.find((s) => s.size === "recommended" && s.serverType) ?? sizes.find((s) => s.serverType) ?? sizes[0];
}

export function defaultLocation(region: Region | undefined): Location | undefined {
  const locations = locationsOf(region);
  return locations.find((l) => l.default) ?? locations[0];
}

export function findLocation(catalog: Catalog | null, name: string): { region: Region; location: Location } | undefined {
  for (const region of regionsOf(catalog)) {
    const location = locationsOf(region).find((l) => l.name === name);
    if (location) return { region, location };
  }
  return undefined;
}

export function typeNamed(location: Location | undefined, value: string): ServerType | undefined {
  return typesOf(location).find((t) => t.name === value);
}

// A type that can be created: offered here, available and big enough.
export function creatable(location: Location | undefined, value: string): ServerType | undefined {
  const t = typeNamed(location, value);
  return t && t.available && !t.tooSmall ? t : undefined;
}

export function sizeOfValue(location: Location | undefined, value: string): DefaultSize | undefined {
  return sizesOf(location).find((s) => sizeValue(s) === value);
}

export interface Selection {
  region: string;
  location: string;
  // A server type's name, a "sold-out:" value, or "" for none.
  serverType: string;
  showAll: boolean;
}

export const noSelection: Selection = { region: "", location: "", serverType: "", showAll: false };

// The selection after a load: from the saved choice (saved true) or from
// the current selection, with the name of its suggested size in the catalog
// shown before.
export function preselect(
  catalog: Catalog,
  from: { location: string; serverType: string; showAll: boolean; size?: string },
  saved: boolean,
): Selection {
  const found = findLocation(catalog, from.location);
  const region = found?.region ?? regionsOf(catalog)[0];
  const location = found?.location ?? defaultLocation(region);
  const base = { region: region?.name ?? "", location: location?.name ?? "" };
  let showAll = from.showAll;
  if (saved && found && from.serverType) {
    const size = sizesOf(location).find((s) => s.serverType === from.serverType);
    if (size) return { ...base, serverType: from.serverType, showAll: false };
    showAll = true;
  }
  if (showAll && creatable(location, from.serverType)) return { ...base, serverType: from.serverType, showAll };
  // The suggested size of the same name as before, else the preferred one.
  const same = saved || !from.size ? undefined : sizesOf(location).find((s) => s.size === from.size);
  const size = same ?? preferredSize(location);
  return { ...base, serverType: size ? sizeValue(size) : "", showAll };
}

// Where the same size is offered cheaper, or at all, in the chosen region.
export type LocationNote =
  | { kind: "cheaper"; memory: string; price: string; city: string; location: string; serverType: string; soldOutHere: false }
  | { kind: "elsewhere"; memory: string; price: string; city: string; here: string; location: string; serverType: string; soldOutHere: true }
  | { kind: "soldOutAcross"; memory: string; region: string };

export function sizeMemory(location: Location | undefined, size: DefaultSize): number {
  return typeNamed(location, size.serverType)?.memoryGB ?? size.memoryGB;
}

export function locationNote(catalog: Catalog, selection: Selection): LocationNote | null {
  if (selection.showAll) return null;
  const found = findLocation(catalog, selection.location);
  if (!found) return null;
  const size = sizeOfValue(found.location, selection.serverType);
  if (!size) return null;
  const here = typeNamed(found.location, size.serverType);
  const soldOutHere = !size.serverType;
  const limit = here ? here.monthlyCents : Infinity;
  let best: { location: Location; type: ServerType } | undefined;
  for (const other of locationsOf(found.region)) {
    if (other.name === found.location.name) continue;
    const s = sizesOf(other).find((d) => d.size === size.size && d.serverType);
    const t = s ? typeNamed(other, s.serverType) : undefined;
    if (!t || !(t.monthlyCents < limit)) continue;
    if (!best || t.monthlyCents < best.type.monthlyCents) best = { location: other, type: t };
  }
  const memory = memoryText(sizeMemory(found.location, size));
  if (best) {
    const common = {
      memory,
      price: money(best.type.monthlyCents, catalog.currency),
      city: cityOf(best.location),
      location: best.location.name,
      serverType: best.type.name,
    };
    return soldOutHere
      ? { kind: "elsewhere", ...common, here: cityOf(found.location), soldOutHere: true }
      : { kind: "cheaper", ...common, soldOutHere: false };
  }
  return soldOutHere ? { kind: "soldOutAcross", memory, region: found.region.name } : null;
}

export const choiceTexts = {
  title: "Choose your server",
  text: (account: string) => `Launcher creates it in your ${account}.`,
  loading: (provider: string) => `Loading servers from ${provider}…`,
  loadFailed: (provider: string) => `Could not load servers from ${provider}. Try again.`,
  refreshFailed: (provider: string) => `Could not refresh servers from ${provider}. Try again.`,
  tryAgain: "Try again",
  region: "Region",
  location: "Location",
  size: "Size",
  server: "Server",
  recommended: "Recommended",
  gb: (memory: string) => `${memory} GB`,
  labelledGB: (label: string, memory: string) => `${label} · ${memory} GB`,
  vcpu: (cores: number, dedicated: boolean) => `${cores} vCPU${dedicated ? " (dedicated)" : ""}`,
  sizeLine: (label: string, cpu: string, disk: number, price: string) => `${label} · ${cpu} · ${disk} GB disk · ${price}/month`,
  typeLine: (cpu: string, disk: number, traffic: string, price: string) => `${cpu} · ${disk} GB disk · ${traffic} TB traffic · ${price}/month`,
  soldOutIn: (city: string) => `Sold out in ${city}.`,
  sizeNotes: { minimum: "The minimum Wintrope runs on.", multiAgent: "For several Agents working at once." } as Record<string, string>,
  nothingInStock: "Nothing suitable is in stock here right now. Try another location.",
  soldOutHere: (memory: string, city: string, price: string, other: string) =>
    `${memory} GB is sold out in ${city}. It’s ${price} a month in ${other}.`,
  cheaper: (memory: string, price: string, other: string) => `${memory} GB is ${price} a month in ${other}.`,
  soldOutAcross: (memory: string, region: string) => `${memory} GB is sold out across ${region} right now.`,
  switchTo: (city: string) => `Switch to ${city}`,
  showAll: "Show all servers",
  showSuggested: "Show suggested sizes",
  kind: "Kind of server",
  cpu: "CPU",
  tooSmall: "Too small to run Wintrope",
  soldOut: "Sold out",
  refresh: "Refresh",
  refreshing: "Refreshing…",
  create: "Create server",
  createWithPrice: (price: string) => `Create server · ${price} a month`,
  creating: "Creating server…",
  createFailed: "Could not create the server. Try again.",
  picked: (label: string, memory: string) => `Launcher picked ${label} for ${memory} GB instead.`,
  chooseAnother: "Choose another server.",
  back: "Back",
};

export function noteText(note: LocationNote): string {
  switch (note.kind) {
    case "cheaper":
      return choiceTexts.cheaper(note.memory, note.price, note.city);
    case "elsewhere":
      return choiceTexts.soldOutHere(note.memory, note.here, note.price, note.city);
    case "soldOutAcross":
      return choiceTexts.soldOutAcross(note.memory, note.region);
  }
}

const timeFormat = new Intl.DateTimeFormat("en", { hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

// The check time in local hours and minutes; none when it is not known.
export function checkTime(checkedAt: string): string {
  if (!checkedAt) return "";
  const t = new Date(checkedAt);
  if (Number.isNaN(t.getTime()) || t.getUTCFullYear() <= 1) return "";
  return timeFormat.format(t);
}

// The price note before its "Refresh" link.
export function priceNote(provider: string, catalog: Catalog, location: Location | undefined): string {
  const time = checkTime(catalog.checkedAt);
  const at = time ? ` at ${time}` : "";
  const tax = catalog.taxIncluded ? ", including VAT where it applies." : ", excluding tax.";
  const ipv4 = location && location.ipv4MonthlyCents > 0 ? ` The server’s IPv4 address adds ${money(location.ipv4MonthlyCents, catalog.currency)} a month.` : "";
  return `Monthly prices and stock from ${provider}${at}${tax}${ipv4}`;
}

// The create button's text: the type's price and the location's IPv4 price.
export function createLabel(catalog: Catalog, location: Location | undefined, serverType: string): string {
  const t = creatable(location, serverType);
  if (!t || !location) return choiceTexts.create;
  return choiceTexts.createWithPrice(money(t.monthlyCents + location.ipv4MonthlyCents, catalog.currency));
}

// The categories with server types here, in the catalog's order.
export function categoriesHere(catalog: Catalog, location: Location | undefined) {
  const types = typesOf(location);
  return (catalog.categories ?? []).filter((c) => types.some((t) => t.category === c.name));
}

export function cpuOptions(location: Location | undefined, category: string): string[] {
  const out: string[] = [];
  for (const t of typesOf(location)) {
    if (t.category === category && t.cpuOption && !out.includes(t.cpuOption)) out.push(t.cpuOption);
  }
  return out;
}
