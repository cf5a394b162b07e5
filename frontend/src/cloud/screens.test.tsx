import { afterEach, describe, expect, it, vi } from "vitest";

import { draft, FakeRemote, fieldFailure, flush, status } from "../server/fake-remote";
import { ServerPageModel } from "../server/page-model";
import { ServerList } from "../server/server-list";
import { ServerPage } from "../server/server-page";
import { ServerView } from "../server/wizard";
import { button, byRole, click, render, settle, type, type Rendered } from "../test/dom";
import { catalog, cloudServer, FakeCloud, location, serverType, size } from "./fake-cloud";
import { cloudProviders } from "./providers";
import { choiceTexts } from "./catalog";
import { ServerChoice } from "./server-choice";
import { TokenStep, tokenStepTexts } from "./token-step";
import { TokenPrompt } from "./token-prompt";
import { UnconfirmedBanners, unconfirmedTexts } from "./unconfirmed-banners";
import { UnconfirmedServers } from "./unconfirmed";

let view: Rendered | undefined;

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
});

const hetzner = cloudProviders[0]!;
const text = () => document.body.textContent ?? "";
const tokenInput = () => document.querySelector<HTMLInputElement>("input[type=password]")!;

const refusedToken = () => fieldFailure({ field: "token", message: "Hetzner refused this API token. Check that you copied it whole." });

describe("the token step", () => {
  it("goes on with a saved token, and offers another one", async () => {
    const fake = new FakeCloud();
    const connected = vi.fn();
    view = render(<TokenStep provider={hetzner} service={fake.service} onConnected={connected} onBack={() => undefined} />);
    expect(text()).toContain(tokenStepTexts.checkingSaved);
    fake.resolve("Status", { connected: true });
    await settle();
    expect(text()).toContain("Launcher is connected to your Hetzner project.");
    click(button(tokenStepTexts.another));
    expect(tokenInput()).toBeTruthy();
    click(button("Back"));
    expect(connected).not.toHaveBeenCalled();
  });

  it("shows a refused token under the field with the focus there, then connects with the right one", async () => {
    const fake = new FakeCloud();
    fake.answers.Status = () => {
      throw new Error("the launcher is gone");
    };
    const connected = vi.fn();
    view = render(<TokenStep provider={hetzner} service={fake.service} onConnected={connected} onBack={() => undefined} />);
    await settle();
    // A failed status counts as not connected.
    expect(text()).toContain("Launcher creates the server in your Hetzner project and sets up Wintrope on it.");
    expect(text()).toContain("In the Hetzner Console, open a project used only for Wintrope, then Security → API tokens, and generate a token with Read & Write access. Launcher keeps it only until it quits.");
    expect(button(tokenStepTexts.connect).disabled).toBe(true);
    type(tokenInput(), "wrong");
    click(button(tokenStepTexts.connect));
    expect(button("Checking…").disabled).toBe(true);
    fake.reject("SaveToken", refusedToken());
    await settle();
    expect(text()).toContain("Hetzner refused this API token.");
    expect(document.activeElement).toBe(tokenInput());
    expect(tokenInput().getAttribute("aria-invalid")).toBe("true");

    type(tokenInput(), "right");
    expect(tokenInput().getAttribute("aria-invalid")).toBeNull();
    click(button(tokenStepTexts.connect));
    fake.resolve("SaveToken");
    await settle();
    expect(fake.callsOf("SaveToken")).toEqual([
      ["hetzner", "wrong"],
      ["hetzner", "right"],
    ]);
    expect(connected).toHaveBeenCalledOnce();
  });

  it("shows other failures as the step's own text with the details, and opens with a refusal without asking", async () => {
    const fake = new FakeCloud();
    view = render(<TokenStep provider={hetzner} service={fake.service} refusal="The token was revoked." onConnected={() => undefined} onBack={() => undefined} />);
    await settle();
    expect(fake.methods()).toEqual([]);
    expect(text()).toContain("The token was revoked.");
    expect(document.activeElement).toBe(tokenInput());
    type(tokenInput(), "t");
    click(button(tokenStepTexts.connect));
    fake.reject("SaveToken", new Error("reach Hetzner: timed out"));
    await settle();
    expect(byRole("alert").map((a) => a.textContent)).toEqual([expect.stringContaining("Could not check the token with Hetzner. Try again.")]);
  });
});

const cx22 = serverType("cx22", { label: "CX22", memoryGB: 4, monthlyCents: 499 });
const cx32 = serverType("cx32", { label: "CX32", memoryGB: 8, monthlyCents: 899, cores: 4 });
const cx42 = serverType("cx42", { label: "CX42", memoryGB: 16, monthlyCents: 1699, cores: 8 });

function hetznerCatalog(cities = ["Falkenstein", "Nuremberg"]) {
  return catalog(
    [
      {
        name: "Europe",
        locations: cities.map((city, i) =>
          location(city.slice(0, 3).toLowerCase() + (i + 1), city, [cx22, cx32, cx42], [size("recommended", 4, "cx22"), size("multiAgent", 8, "cx32")], {
            default: i === 0,
            ipv4MonthlyCents: 50,
          }),
        ),
      },
    ],
    { checkedAt: "2026-12-16T09:05:00Z" },
  );
}

async function mountChoice(fake: FakeCloud, props: Partial<Parameters<typeof ServerChoice>[0]> = {}) {
  fake.answers.Choose = () => undefined;
  view = render(<ServerChoice provider={hetzner} service={fake.service} onTokenRefused={() => undefined} onCreated={() => undefined} onBack={() => undefined} {...props} />);
  await settle();
}

describe("the server choice", () => {
  it("loads the catalog and the saved choice, shows sizes with prices, and creates the chosen server", async () => {
    const fake = new FakeCloud();
    const created = vi.fn();
    const creating = vi.fn();
    await mountChoice(fake, { onCreated: created, onCreating: creating });
    expect(text()).toContain("Loading servers from Hetzner…");
    fake.resolve("Catalog", hetznerCatalog());
    fake.resolve("Choice", { location: "", serverType: "" });
    await settle();
    expect(fake.callsOf("Catalog")).toEqual([["hetzner", false]]);
    expect(text()).toContain("4 GB");
    expect(text()).toContain("CX22 · 2 vCPU · 40 GB disk · €4.99/month");
    expect(text()).toContain("For several Agents working at once.");
    expect(text()).toMatch(/Monthly prices and stock from Hetzner at \d\d:\d\d, including VAT where it applies\. The server’s IPv4 address adds €0\.50 a month\./);
    // Two cities: a row of choices.
    expect(document.querySelector("select[id]")).not.toBeNull();
    expect(byRole("radio").filter((r) => r.getAttribute("name") === "cloud-location")).toHaveLength(2);
    // The preselection is saved.
    expect(fake.callsOf("Choose")).toEqual([["hetzner", { location: "fal1", serverType: "cx22" }]]);

    click(byRole("radio").find((r) => r.parentElement?.textContent?.includes("8 GB"))!);
    expect(fake.callsOf("Choose").at(-1)).toEqual(["hetzner", { location: "fal1", serverType: "cx32" }]);
    click(button("Create server · €9.49 a month"));
    expect(button(choiceTexts.creating).disabled).toBe(true);
    expect(button("Back").disabled).toBe(true);
    expect(creating).toHaveBeenLastCalledWith(true);
    expect(fake.callsOf("CreateServer")).toEqual([["hetzner", "fal1", "cx32"]]);
    fake.resolve("CreateServer", "SRV1");
    await settle();
    expect(created).toHaveBeenCalledWith("SRV1");
    expect(creating).toHaveBeenLastCalledWith(false);
  });

  it("shows more than four cities as a drop-down list", async () => {
    const fake = new FakeCloud();
    await mountChoice(fake);
    fake.resolve("Catalog", hetznerCatalog(["Falkenstein", "Nuremberg", "Helsinki", "Ashburn", "Hillsboro"]));
    fake.resolve("Choice", { location: "", serverType: "" });
    await settle();
    expect(byRole("radio").filter((r) => r.getAttribute("name") === "cloud-location")).toHaveLength(0);
    expect(document.querySelectorAll("select")).toHaveLength(2);
  });

  it("opens all servers with a saved type that is no suggested size, with the kind and badges", async () => {
    const fake = new FakeCloud();
    await mountChoice(fake);
    const c = hetznerCatalog();
    c.regions[0]!.locations[0]!.serverTypes.push(serverType("cx11", { label: "CX11", memoryGB: 1, tooSmall: true, monthlyCents: 299 }), serverType("cx99", { label: "CX99", available: false }));
    fake.resolve("Catalog", c);
    fake.resolve("Choice", { location: "fal1", serverType: "cx42" });
    await settle();
    expect(text()).toContain("Kind of server");
    expect(text()).toContain("CX42 · 16 GB");
    expect(text()).toContain("8 vCPU · 40 GB disk · 20 TB traffic · €16.99/month");
    expect(text()).toContain("Too small to run Wintrope");
    expect(text()).toContain("Sold out");
    const cards = byRole("radio").filter((r) => r.getAttribute("name") === "cloud-type") as HTMLInputElement[];
    expect(cards.find((r) => r.checked)?.parentElement?.textContent).toContain("CX42");
    expect(cards.filter((r) => r.disabled).map((r) => r.parentElement?.textContent?.slice(0, 4))).toEqual(["CX11", "CX99"]);
    click(button(choiceTexts.showSuggested));
    // The chosen type is no suggested size: the preferred one is chosen.
    expect(button("Create server · €5.49 a month")).toBeTruthy();
  });

  it("sends a refused token back to the token step, and offers to try a failed first load again", async () => {
    const fake = new FakeCloud();
    const refused = vi.fn();
    await mountChoice(fake, { onTokenRefused: refused });
    fake.reject("Catalog", refusedToken());
    fake.resolve("Choice", { location: "", serverType: "" });
    await settle();
    expect(refused).toHaveBeenCalledWith("Hetzner refused this API token. Check that you copied it whole.");

    view?.unmount();
    const again = new FakeCloud();
    await mountChoice(again);
    again.reject("Catalog", new Error("hetzner answered 503"));
    again.resolve("Choice", { location: "", serverType: "" });
    await settle();
    expect(text()).toContain("Could not load servers from Hetzner. Try again.");
    click(button(choiceTexts.tryAgain));
    expect(again.callsOf("Catalog")).toHaveLength(2);
  });

  it("reloads the catalog after a type sold out at creation and says which type it picked instead", async () => {
    const fake = new FakeCloud();
    await mountChoice(fake);
    fake.resolve("Catalog", hetznerCatalog());
    fake.resolve("Choice", { location: "fal1", serverType: "cx22" });
    await settle();
    click(button("Create server · €5.49 a month"));
    fake.reject("CreateServer", fieldFailure({ field: "serverType", message: "CX22 is no longer available in Falkenstein." }));
    await settle();
    expect(fake.callsOf("Catalog").at(-1)).toEqual(["hetzner", true]);
    const next = hetznerCatalog();
    const fal = next.regions[0]!.locations[0]!;
    fal.serverTypes = [cx32, serverType("cpx21", { label: "CPX21", memoryGB: 4, monthlyCents: 699 })];
    fal.defaults = [size("recommended", 4, "cpx21"), size("multiAgent", 8, "cx32")];
    fake.resolve("Catalog", next);
    await settle();
    expect(byRole("alert").map((a) => a.textContent)).toEqual(["CX22 is no longer available in Falkenstein. Launcher picked CPX21 for 4 GB instead."]);
    expect(button("Create server · €7.49 a month")).toBeTruthy();
  });

  it("offers the cheaper city of the region and switches to it", async () => {
    const fake = new FakeCloud();
    await mountChoice(fake);
    const c = hetznerCatalog();
    const nue = c.regions[0]!.locations[1]!;
    nue.serverTypes = [serverType("cx22", { label: "CX22", memoryGB: 4, monthlyCents: 399 })];
    fake.resolve("Catalog", c);
    fake.resolve("Choice", { location: "", serverType: "" });
    await settle();
    expect(text()).toContain("4 GB is €3.99 a month in Nuremberg.");
    click(button("Switch to Nuremberg"));
    expect(fake.callsOf("Choose").at(-1)).toEqual(["hetzner", { location: "nur2", serverType: "cx22" }]);
    expect(button("Create server · €4.49 a month")).toBeTruthy();
  });
});

describe("the banners of unconfirmed servers", () => {
  async function mountBanners(fake: FakeCloud, servers: ReturnType<typeof cloudServer>[]) {
    fake.answers.Servers = () => servers;
    const model = new UnconfirmedServers(fake.service);
    view = render(<UnconfirmedBanners model={model} service={fake.service} />);
    await settle();
  }

  it("shows one banner per unconfirmed record, and counts an 'unconfirmed' answer of a check as done", async () => {
    const fake = new FakeCloud();
    await mountBanners(fake, [
      cloudServer({ name: "wintrope-aaaaaa", unconfirmed: "Launcher could not confirm that the server was created." }),
      cloudServer({ name: "wintrope-bbbbbb" }),
      cloudServer({ name: "wintrope-cccccc", cloudProvider: "digitalocean", deleted: true, unconfirmed: "The server is deleted, but its SSH key is still there." }),
    ]);
    expect(text()).toContain("Unconfirmed server wintrope-aaaaaa at Hetzner");
    expect(text()).toContain("SSH key wintrope-cccccc left at DigitalOcean");
    expect(text()).not.toContain("wintrope-bbbbbb");

    fake.answers.Status = () => ({ connected: true });
    click(button(unconfirmedTexts.checkAgain, document.querySelector("[data-tone]")!.parentElement!));
    await settle();
    expect(fake.callsOf("CheckUnconfirmed")).toEqual([["hetzner", "wintrope-aaaaaa"]]);
    fake.reject("CheckUnconfirmed", fieldFailure({ field: "unconfirmed", message: "Still unconfirmed." }));
    await settle();
    expect(byRole("alert")).toHaveLength(0);
    // The list was read again after the check.
    expect(fake.callsOf("Servers").length).toBeGreaterThanOrEqual(2);
  });

  it("asks for the token before checking without one, and reports a failed forgetting", async () => {
    const fake = new FakeCloud();
    await mountBanners(fake, [cloudServer({ unconfirmed: "Launcher could not confirm that the server was created." })]);
    fake.answers.Status = () => ({ connected: false });
    click(button(unconfirmedTexts.checkAgain));
    await settle();
    expect(text()).toContain("Check wintrope-abc123 at Hetzner");
    expect(text()).toContain("Launcher asks Hetzner about the server with your API token, and deletes it if it’s there.");
    const dialog = byRole("dialog")[0]!;
    type(dialog.querySelector<HTMLInputElement>("input[type=password]")!, "tok");
    fake.answers.SaveToken = () => undefined;
    fake.answers.CheckUnconfirmed = () => undefined;
    click(button(unconfirmedTexts.checkAgain, dialog));
    await settle();
    expect(fake.callsOf("SaveToken")).toEqual([["hetzner", "tok"]]);
    expect(fake.callsOf("CheckUnconfirmed")).toEqual([["hetzner", "wintrope-abc123"]]);

    fake.answers.ForgetUnconfirmed = () => {
      throw new Error("write the records: disk full");
    };
    click(button(unconfirmedTexts.forget));
    await settle();
    expect(byRole("alert").map((a) => a.textContent)).toEqual([expect.stringContaining("Could not forget wintrope-abc123. Try again.")]);
  });
});

describe("the token prompt", () => {
  it("shows the record's text and saves the token", async () => {
    const fake = new FakeCloud();
    const saved = vi.fn();
    view = render(<TokenPrompt server={cloudServer({ needsToken: "Launcher needs your Hetzner API token to follow the server’s start." })} service={fake.service} onSaved={saved} />);
    expect(text()).toContain("Launcher needs your Hetzner API token");
    type(tokenInput(), "tok");
    click(button("Save"));
    fake.reject("SaveToken", new Error("boom"));
    await settle();
    expect(text()).toContain("Could not save the Hetzner token. Try again.");
    click(button("Save"));
    fake.resolve("SaveToken");
    await settle();
    expect(saved).toHaveBeenCalledOnce();
  });
});

describe("the server wizard with a cloud provider", () => {
  it("goes from the provider choice through the token and the server choice to the created server's page", async () => {
    const remote = new FakeRemote();
    remote.answers.Servers = () => [];
    remote.answers.Adding = () => "";
    remote.answers.StartAdding = () => undefined;
    const cloud = new FakeCloud();
    cloud.answers.Status = () => ({ connected: false });
    cloud.answers.SaveToken = () => undefined;
    cloud.answers.Catalog = () => hetznerCatalog();
    cloud.answers.Choice = () => ({ location: "", serverType: "" });
    cloud.answers.Choose = () => undefined;
    const list = new ServerList(remote.service);
    await list.refresh();
    view = render(<ServerView service={remote.service} cloud={cloud.service} list={list} onLeave={() => undefined} onForgotten={() => undefined} />);
    await settle();
    click(byRole("radio").find((r) => r.parentElement?.textContent?.includes("Hetzner"))!);
    click(button("Continue"));
    await settle();
    expect(remote.callsOf("StartAdding")).toEqual([["hetzner"]]);
    expect(text()).toContain("Connect Hetzner");
    type(tokenInput(), "tok");
    click(button(tokenStepTexts.connect));
    await settle();
    expect(text()).toContain(choiceTexts.title);
    click(button(/^Create server · /));
    // The steps are locked while the server is created.
    expect(byRole("button").filter((b) => b.textContent === "Provider")).toHaveLength(0);
    remote.answers.Servers = () => [{ id: "SRV1" }];
    remote.answers.Draft = () => draft({ address: "" }, "SRV1");
    remote.answers.SetupStatus = () => status({ state: "creating", phase: "create", cloudProvider: "hetzner", message: "Creating your server…" });
    cloud.answers.Servers = () => [cloudServer({ deployment: "SRV1", starting: true })];
    cloud.resolve("CreateServer", "SRV1");
    await flush();
    await settle();
    // The created server's page: its draft and setup status.
    expect(remote.callsOf("SetupStatus")[0]).toEqual(["SRV1"]);
    expect(text()).toContain("Create your server");
    expect(text()).toContain("Creating your server…");
    list.stop();
  });
});

describe("the token prompt on the page of a starting server", () => {
  it("replaces the progress strip while the cloud record needs the token, and reads the record again after saving", async () => {
    const remote = new FakeRemote();
    remote.answers.Draft = () => draft({ address: "203.0.113.9" }, "SRV1");
    remote.answers.SetupStatus = () => status({ state: "creating", phase: "create", cloudProvider: "hetzner", message: "Creating your server…" });
    const cloud = new FakeCloud();
    const needs = "Launcher needs your Hetzner API token again to follow the server’s start.";
    cloud.answers.Servers = () => [cloudServer({ deployment: "OTHER" }), cloudServer({ deployment: "SRV1", starting: true, needsToken: needs })];
    cloud.answers.SaveToken = () => undefined;
    const model = new ServerPageModel(remote.service, { editing: false });
    view = render(<ServerPage model={model} service={remote.service} cloud={cloud.service} onProviders={() => undefined} onForgotten={() => undefined} />);
    await flush();
    await settle();
    expect(text()).toContain(needs);
    expect(text()).not.toContain("Creating your server…");
    cloud.answers.Servers = () => [cloudServer({ deployment: "SRV1", starting: true })];
    type(tokenInput(), "tok");
    click(button("Save"));
    await settle();
    expect(cloud.callsOf("SaveToken")).toEqual([["hetzner", "tok"]]);
    expect(text()).not.toContain(needs);
    expect(text()).toContain("Creating your server…");
    model.stop();
  });
});
