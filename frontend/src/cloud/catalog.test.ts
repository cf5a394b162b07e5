import { describe, expect, it } from "vitest";

import { catalog, location, serverType, size } from "./fake-cloud";
import { checkTime, cityOf, createLabel, locationNote, money, noteText, preferredSize, preselect, priceNote, trafficText } from "./catalog";

describe("money", () => {
  it.each([
    [499, "EUR", "€4.99"],
    [1200, "USD", "$12.00"],
    [-499, "EUR", "-€4.99"],
    [5, "EUR", "€0.05"],
    // Beyond what a division by 100 keeps exactly.
    [900719925474099, "USD", "$9,007,199,254,740.99"],
    [499, "", "€4.99"],
    [499, "not a code", "€4.99"],
  ])("%d %s is %s", (cents, currency, text) => {
    expect(money(cents, currency)).toBe(text);
  });
});

describe("small texts", () => {
  it("takes the city before the first comma, and traffic in tebibytes to one decimal", () => {
    expect(cityOf({ city: "Ashburn, VA" })).toBe("Ashburn");
    expect(cityOf({ city: "Falkenstein" })).toBe("Falkenstein");
    expect(trafficText(20 * 2 ** 40)).toBe("20");
    expect(trafficText(1.25 * 2 ** 40)).toBe("1.3");
  });

  it("knows no check time for an empty, unreadable or zero time", () => {
    expect(checkTime("")).toBe("");
    expect(checkTime("yesterday")).toBe("");
    expect(checkTime("0001-01-01T00:00:00Z")).toBe("");
    expect(checkTime("2026-12-16T09:05:00Z")).toMatch(/^\d\d:\d\d$/);
  });
});

const cx22 = serverType("cx22", { memoryGB: 4, monthlyCents: 499 });
const cx42 = serverType("cx42", { memoryGB: 8, monthlyCents: 999, cores: 4 });
const cheap22 = serverType("cx22", { memoryGB: 4, monthlyCents: 399 });
const big = serverType("ccx33", { memoryGB: 32, monthlyCents: 4999, category: "dedicated" });

function europe() {
  return catalog([
    {
      name: "Europe",
      locations: [
        location("nbg1", "Nuremberg", [cx22, cx42, big], [size("recommended", 4, "cx22"), size("multiAgent", 8, "cx42")]),
        location("fsn1", "Falkenstein", [cx22, cx42], [size("recommended", 4, "cx22"), size("multiAgent", 8, "cx42")], { default: true, ipv4MonthlyCents: 50 }),
        location("hel1", "Helsinki, FI", [cheap22], [size("recommended", 4, "cx22"), size("multiAgent", 8, "")]),
      ],
    },
    { name: "US", locations: [location("ash", "Ashburn, VA", [cx22], [size("recommended", 4, "cx22")], { default: true })] },
  ]);
}

describe("preselect", () => {
  it.each([
    ["no saved choice: the first region's default location and its recommended size", { location: "", serverType: "" }, { region: "Europe", location: "fsn1", serverType: "cx22", showAll: false }],
    ["a saved location selects its region", { location: "ash", serverType: "cx22" }, { region: "US", location: "ash", serverType: "cx22", showAll: false }],
    ["a saved type of a suggested size", { location: "nbg1", serverType: "cx42" }, { region: "Europe", location: "nbg1", serverType: "cx42", showAll: false }],
    ["a saved type that no suggested size uses opens all servers with it", { location: "nbg1", serverType: "ccx33" }, { region: "Europe", location: "nbg1", serverType: "ccx33", showAll: true }],
    ["a saved type the location does not have: all servers, the preferred size", { location: "nbg1", serverType: "gone" }, { region: "Europe", location: "nbg1", serverType: "cx22", showAll: true }],
    ["a location that is gone: the first region's default", { location: "old", serverType: "cx42" }, { region: "Europe", location: "fsn1", serverType: "cx22", showAll: false }],
  ])("%s", (_, saved, want) => {
    expect(preselect(europe(), { ...saved, showAll: false }, true)).toEqual(want);
  });

  it("keeps the suggested size of the same name after a reload, even when its type changed", () => {
    const next = catalog([
      {
        name: "Europe",
        locations: [location("fsn1", "Falkenstein", [cx22, serverType("cx52", { memoryGB: 8 })], [size("recommended", 4, "cx22"), size("multiAgent", 8, "cx52")], { default: true })],
      },
    ]);
    expect(preselect(next, { location: "fsn1", serverType: "cx42", showAll: false, size: "multiAgent" }, false)).toMatchObject({ serverType: "cx52", showAll: false });
  });

  it("prefers the recommended size with a type, else the first with one, else the first", () => {
    expect(preferredSize(location("a", "A", [], [size("minimum", 2, "s"), size("recommended", 4, "r")]))?.size).toBe("recommended");
    expect(preferredSize(location("a", "A", [], [size("minimum", 2, "s"), size("recommended", 4, "")]))?.size).toBe("minimum");
    expect(preferredSize(location("a", "A", [], [size("minimum", 2, ""), size("recommended", 4, "")]))?.size).toBe("minimum");
    expect(preferredSize(location("a", "A", [], []))).toBeUndefined();
  });
});

describe("the other location's note", () => {
  const base = { region: "Europe", showAll: false };
  it.each([
    ["cheaper elsewhere", { location: "fsn1", serverType: "cx22" }, "4 GB is €3.99 a month in Helsinki."],
    ["sold out here, offered elsewhere", { location: "hel1", serverType: "sold-out:multiAgent" }, "8 GB is sold out in Helsinki. It’s €9.99 a month in Nuremberg."],
    ["already the cheapest", { location: "hel1", serverType: "cx22" }, null],
    ["equal price is not cheaper", { location: "nbg1", serverType: "cx42" }, null],
  ])("%s", (_, chosen, text) => {
    const note = locationNote(europe(), { ...base, ...chosen });
    expect(note === null ? null : noteText(note)).toBe(text);
  });

  it("says when the size is sold out across the region, and nothing while all servers are shown", () => {
    const c = catalog([{ name: "Asia", locations: [location("sin", "Singapore", [], [size("recommended", 4, "")]), location("syd", "Sydney", [], [size("recommended", 4, "")])] }]);
    const note = locationNote(c, { region: "Asia", location: "sin", serverType: "sold-out:recommended", showAll: false });
    expect(note && noteText(note)).toBe("4 GB is sold out across Asia right now.");
    expect(locationNote(europe(), { ...base, location: "fsn1", serverType: "cx22", showAll: true })).toBeNull();
  });
});

describe("the price note and the create button", () => {
  const fsn1 = europe().regions[0]!.locations[1]!;
  const nbg1 = europe().regions[0]!.locations[0]!;
  it.each([
    ["with tax, a check time and an IPv4 price", { taxIncluded: true, checkedAt: "2026-12-16T09:05:00Z" }, fsn1, /^Monthly prices and stock from Hetzner at \d\d:\d\d, including VAT where it applies\. The server’s IPv4 address adds €0\.50 a month\.$/],
    ["without tax, time or IPv4 price", { taxIncluded: false, checkedAt: "" }, nbg1, /^Monthly prices and stock from Hetzner, excluding tax\.$/],
  ])("%s", (_, patch, loc, want) => {
    expect(priceNote("Hetzner", { ...europe(), ...patch }, loc)).toMatch(want);
  });

  it("adds the IPv4 price to the type's, and has no price while nothing available is chosen", () => {
    expect(createLabel(europe(), fsn1, "cx22")).toBe("Create server · €5.49 a month");
    expect(createLabel(europe(), nbg1, "cx22")).toBe("Create server · €4.99 a month");
    expect(createLabel(europe(), fsn1, "sold-out:minimum")).toBe("Create server");
    const small = location("x", "X", [serverType("cx11", { memoryGB: 1, tooSmall: true }), serverType("cx99", { available: false })], []);
    expect(createLabel(europe(), small, "cx11")).toBe("Create server");
    expect(createLabel(europe(), small, "cx99")).toBe("Create server");
  });
});
