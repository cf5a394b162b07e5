import { afterEach, describe, expect, it } from "vitest";

import { cloudServer, FakeCloud } from "../cloud/fake-cloud";
import { button, click, render, settle, stubLauncher, type, type Rendered } from "../test/dom";
import { advancedTexts } from "./advanced";
import { changedKeyTexts } from "./changed-key";
import { draft, FakeRemote, fieldFailure, status } from "./fake-remote";
import { ServerPageModel } from "./page-model";
import { removalTexts } from "./removal";
import { homeTexts } from "./server-home";
import { advancedButtonText, removedTexts, ServerPage } from "./server-page";
import type { ConnectionRequest, SetupStatus } from "./service";

let view: Rendered | undefined;
let model: ServerPageModel | undefined;

afterEach(() => {
  model?.stop();
  view?.unmount();
  view = undefined;
  model = undefined;
});

const text = () => document.body.textContent ?? "";

async function mount(first: Partial<SetupStatus>, request: Partial<ConnectionRequest> = { address: "203.0.113.7", user: "root" }) {
  stubLauncher();
  const fake = new FakeRemote();
  let current = status(first);
  fake.answers.Draft = () => draft(request, "srv-1");
  fake.answers.SetupStatus = () => current;
  fake.answers.CheckForUpdates = () => ({ available: false, changelog: "", release: { version: "", architecture: "", reference: "" } });
  fake.answers.NeededSecrets = () => [];
  const forgotten: string[] = [];
  model = new ServerPageModel(fake.service);
  view = render(<ServerPage model={model} service={fake.service} onProviders={() => undefined} onForgotten={() => forgotten.push("done")} />);
  await settle();
  return { fake, forgotten, setStatus: (s: Partial<SetupStatus>) => (current = status(s)) };
}

describe("the server page", () => {
  it("opens Wintrope on a disconnected server by connecting first, the card connecting meanwhile", async () => {
    const { fake, setStatus } = await mount({ state: "ready", installed: true, connected: false });
    expect(text()).toContain("On 203.0.113.7");
    click(button(homeTexts.connectAndOpen));
    await settle();
    expect(text()).toContain("Connecting…");
    expect(fake.methods()).toContain("Connect");
    expect(fake.methods()).not.toContain("Open");
    setStatus({ state: "ready", installed: true, connected: true });
    fake.answers.Open = () => "";
    fake.resolve("Connect");
    await settle();
    expect(fake.callsOf("Open")).toEqual([["srv-1"]]);
    expect(text()).toContain("Private connection to 203.0.113.7");
    expect(button(homeTexts.open).disabled).toBe(false);
  });

  it("trusts a changed host key from its alert and connects", async () => {
    const changedHostKey = { address: "203.0.113.7:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:new", changed: true, message: "Your server’s identity changed." };
    const { fake } = await mount({ state: "ready", installed: true, changedHostKey });
    expect(text()).toContain("Your server’s identity changed.");
    click(button(changedKeyTexts.review));
    await settle();
    expect(text()).toContain("Trust your server’s new identity?");
    for (const b of [changedKeyTexts.cancel, changedKeyTexts.trust]) expect(button(b).closest("[data-dialog-actions]")).not.toBeNull();
    fake.answers.TrustHostKey = () => undefined;
    fake.answers.Connect = () => undefined;
    click(button(changedKeyTexts.trust));
    await settle();
    expect(fake.callsOf("TrustHostKey")).toEqual([["srv-1", "SHA256:new"]]);
    expect(fake.callsOf("Connect")).toEqual([["srv-1"]]);
  });

  it("saves the key on the Advanced page and shows the command with the path quoted", async () => {
    const { fake } = await mount({ state: "ready", installed: true }, { address: "203.0.113.7", port: "2222", user: "ubuntu" });
    click(button(advancedButtonText));
    await settle();
    fake.answers.SaveSSHKey = () => "/home/ann/.ssh/it's mine";
    click(button(advancedTexts.saveKey));
    await settle();
    expect(text()).toContain("Saved to /home/ann/.ssh/it's mine. To sign in to your server:");
    expect(text()).toContain(`ssh -i '/home/ann/.ssh/it'"'"'s mine' -p 2222 -- ubuntu@203.0.113.7`);
  });

  it("shows the removed page and forgets the server with Done", async () => {
    const { fake, forgotten } = await mount({ state: "removed", removed: ["The Wintrope service", "The data folder"] });
    expect(text()).toContain(removedTexts.title);
    expect(text()).toContain("Launcher deleted this from 203.0.113.7:");
    expect(text()).toContain("The data folder");
    fake.answers.Forget = () => undefined;
    click(button(removedTexts.done));
    await settle();
    expect(fake.callsOf("Forget")).toEqual([["srv-1"]]);
    expect(forgotten).toEqual(["done"]);
  });

  it("shows the saved key's sentence and command on the removed page, for a key saved now or in an earlier run", async () => {
    const { fake } = await mount({ state: "removed", removed: ["The data folder"] });
    expect(text()).toContain(removedTexts.saveFirst);
    fake.answers.SaveSSHKey = () => "/home/ann/.ssh/wintrope-203.0.113.7";
    click(button(removedTexts.saveFirst));
    await settle();
    const saved = "Saved to /home/ann/.ssh/wintrope-203.0.113.7. To sign in to your server:";
    expect(text()).toContain(saved);
    expect(text()).toMatch(/ssh -i \/home\/ann\/\.ssh\/wintrope-203\.0\.113\.7 (-- )?root@203\.0\.113\.7/);
    expect(text()).not.toContain(removedTexts.saveFirst);
    view?.unmount();
    model?.stop();

    // After a restart the sign-in file remembers where the key went.
    const again = new FakeRemote();
    again.answers.Draft = () => ({ ...draft({ address: "203.0.113.7", user: "root" }, "srv-1"), savedKeyPath: "/home/ann/.ssh/wintrope-203.0.113.7" });
    again.answers.SetupStatus = () => status({ state: "removed", removed: ["The data folder"] });
    model = new ServerPageModel(again.service);
    view = render(<ServerPage model={model} service={again.service} onProviders={() => undefined} onForgotten={() => undefined} />);
    await settle();
    expect(text()).toContain(saved);
    expect(text()).not.toContain(removedTexts.saveFirst);
    expect(again.callsOf("SaveSSHKey")).toEqual([]);
  });

  it("says nothing was left when the removal list is empty", async () => {
    await mount({ state: "removed", removed: null });
    expect(text()).toContain("Nothing of Wintrope’s was left on 203.0.113.7.");
  });

  it("shows the setup progress with its steps for screen readers", async () => {
    await mount({ state: "running", phase: "download", message: "Downloading Wintrope…" });
    expect(text()).toContain("Setting up your server…");
    expect(text()).toContain("Complete: Connect to your server");
    expect(text()).toContain("In progress: Download Wintrope");
    expect(text()).toContain("Waiting: Start Wintrope");
    expect(text()).toContain("Downloading Wintrope…");
  });
});

describe("the page of a cloud server", () => {
  const hetzner = cloudServer({
    deployment: "srv-1",
    name: "wintrope-k2x7qa",
    serverType: "cx32",
    label: "CX32",
    city: "Nuremberg",
    cores: 4,
    memoryGB: 8,
    diskGB: 80,
    monthlyCents: 759,
    ipv4Extra: true,
    taxIncluded: false,
  });

  async function mountCloud(first: Partial<SetupStatus>, connected: boolean) {
    stubLauncher();
    const fake = new FakeRemote();
    const cloud = new FakeCloud();
    let current = status({ cloudProvider: "hetzner", ...first });
    fake.answers.Draft = () => draft({ address: "198.51.100.4", user: "root" }, "srv-1");
    fake.answers.SetupStatus = () => current;
    fake.answers.CheckForUpdates = () => ({ available: false, changelog: "", release: { version: "", architecture: "", reference: "" } });
    fake.answers.NeededSecrets = () => [];
    cloud.answers.Servers = () => [hetzner];
    cloud.answers.Status = () => ({ connected });
    const forgotten: string[] = [];
    model = new ServerPageModel(fake.service);
    view = render(
      <ServerPage model={model} service={fake.service} cloud={cloud.service} onProviders={() => undefined} onForgotten={() => forgotten.push("done")} />,
    );
    await settle();
    return { fake, cloud, forgotten, setStatus: (s: Partial<SetupStatus>) => (current = status({ cloudProvider: "hetzner", ...s })) };
  }

  const ready = { state: "ready", installed: true, release: { version: "1.0.0", architecture: "amd64", reference: "r@sha256:1" } };

  async function openRemoval() {
    click(button(advancedButtonText));
    await settle();
    click(button(removalTexts.submit));
    await settle();
  }

  const dialogInput = (n: number) => document.querySelectorAll<HTMLInputElement>("[role=dialog] input")[n]!;
  const submitButton = () => document.querySelector<HTMLButtonElement>("[role=dialog] button[type=submit]")!;

  it("names the provider, its kind of server, city and price on the home and the Advanced page", async () => {
    await mountCloud(ready, true);
    expect(text()).toContain("Hetzner · CX32 in Nuremberg · €7.59 a month");
    expect(text()).not.toContain("Your own server");
    click(button(advancedButtonText));
    await settle();
    const card = document.querySelector("section[aria-label='Hetzner server']");
    expect(card?.textContent).toContain("Namewintrope-k2x7qa");
    expect(card?.textContent).toContain("ServerCX32 · 4 vCPU · 8 GB · 80 GB disk");
    expect(card?.textContent).toContain("LocationNuremberg");
    expect(card?.textContent).toContain("Price€7.59, plus the IPv4 address, excluding tax");
    expect(card?.textContent).toContain("Address198.51.100.4:22");
    expect(text()).toContain("Deletes your server at Hetzner with everything on it, including your conversations.");
  });

  it("asks for the token when the provider holds none, saves it before the removal, and refuses a wrong one at its field", async () => {
    const { fake, cloud } = await mountCloud(ready, false);
    await openRemoval();
    expect(cloud.callsOf("Status")).toEqual([["hetzner"]]);
    expect(text()).toContain(removalTexts.cloudText("Hetzner"));
    expect(text()).toContain("To delete the server at Hetzner. Launcher keeps it only until it quits.");
    type(dialogInput(0), "198.51.100.4");
    expect(submitButton().disabled).toBe(true);
    type(dialogInput(1), "wrong");
    cloud.answers.SaveToken = (_key, token) => {
      if (token !== "right") throw fieldFailure({ field: "token", message: "Hetzner didn’t accept this token." });
    };
    click(submitButton());
    await settle();
    expect(text()).toContain("Hetzner didn’t accept this token.");
    expect(dialogInput(1).getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(dialogInput(1));
    expect(fake.callsOf("Remove")).toEqual([]);
    type(dialogInput(1), "right");
    fake.answers.Remove = () => undefined;
    click(submitButton());
    await settle();
    expect(cloud.callsOf("SaveToken")).toEqual([
      ["hetzner", "wrong"],
      ["hetzner", "right"],
    ]);
    expect(fake.callsOf("Remove")).toEqual([["srv-1", "198.51.100.4"]]);
    // The record is read again once the token is saved.
    expect(cloud.callsOf("Servers").length).toBeGreaterThan(1);
  });

  it("asks no more for a token it saved: the retry after a failed wipe goes ahead without one", async () => {
    const { fake, cloud } = await mountCloud(ready, false);
    await openRemoval();
    type(dialogInput(0), "198.51.100.4");
    type(dialogInput(1), "right");
    cloud.answers.SaveToken = () => undefined;
    fake.answers.Remove = () => {
      throw new Error("SSH connection refused");
    };
    click(submitButton());
    await settle();
    expect(text()).toContain(removalTexts.failedWipe);
    expect(document.querySelectorAll("[role=dialog] input")).toHaveLength(1);
    expect(submitButton().textContent).toBe("Delete at Hetzner without wiping");
    expect(submitButton().disabled).toBe(false);
    fake.answers.RemoveWithoutWiping = () => undefined;
    click(submitButton());
    await settle();
    expect(fake.callsOf("RemoveWithoutWiping")).toEqual([["srv-1", "198.51.100.4"]]);
    expect(cloud.callsOf("SaveToken")).toEqual([["hetzner", "right"]]);
  });

  it("deletes the server without wiping after a failed wipe, or forgets it", async () => {
    const { fake } = await mountCloud(ready, true);
    await openRemoval();
    expect(document.querySelectorAll("[role=dialog] input")).toHaveLength(1);
    type(dialogInput(0), "198.51.100.4");
    fake.answers.Remove = () => {
      throw new Error("SSH connection refused");
    };
    click(submitButton());
    await settle();
    expect(text()).toContain(
      "Launcher couldn’t wipe your server. Deleting it at Hetzner deletes everything on it anyway, with its disk. Forgetting it in Launcher only leaves it in your Hetzner project, and charged for.",
    );
    expect(submitButton().textContent).toBe("Delete at Hetzner without wiping");
    expect(button(removalTexts.forget)).toBeTruthy();
    fake.answers.RemoveWithoutWiping = () => {
      throw new Error("500 from the provider");
    };
    click(submitButton());
    await settle();
    expect(text()).toContain("Could not delete your server at Hetzner. Try again. Forgetting it in Launcher only leaves it in your Hetzner project, and charged for.");
    fake.answers.RemoveWithoutWiping = () => undefined;
    click(submitButton());
    await settle();
    expect(fake.callsOf("RemoveWithoutWiping")).toEqual([
      ["srv-1", "198.51.100.4"],
      ["srv-1", "198.51.100.4"],
    ]);
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });

  it("offers another token and forgetting for a server the provider does not know", async () => {
    const { fake, cloud, forgotten } = await mountCloud(ready, true);
    await openRemoval();
    type(dialogInput(0), "198.51.100.4");
    const gone = "Hetzner has no server wintrope-k2x7qa with this token. Look for it in the Hetzner Console.";
    fake.answers.Remove = () => {
      throw fieldFailure({ field: "unconfirmed", message: gone });
    };
    click(submitButton());
    await settle();
    expect(text()).toContain(gone);
    expect(submitButton().textContent).toBe(removalTexts.anotherToken);
    expect(submitButton().disabled).toBe(true);
    expect(document.activeElement).toBe(dialogInput(1));
    cloud.answers.SaveToken = () => undefined;
    fake.answers.RemoveWithoutWiping = () => {
      throw fieldFailure({ field: "unconfirmed", message: gone });
    };
    type(dialogInput(1), "other-project");
    click(submitButton());
    await settle();
    expect(cloud.callsOf("SaveToken")).toEqual([["hetzner", "other-project"]]);
    expect(fake.callsOf("RemoveWithoutWiping")).toEqual([["srv-1", "198.51.100.4"]]);
    fake.answers.Forget = () => undefined;
    click(button(removalTexts.notInConsole));
    await settle();
    expect(fake.callsOf("Forget")).toEqual([["srv-1"]]);
    // Forgetting asks nothing of the provider.
    expect(cloud.callsOf("SaveToken")).toHaveLength(1);
    expect(forgotten).toEqual(["done"]);
  });

  it("only deletes a created server on which setup never pinned a release, naming a failure as a deletion", async () => {
    const { fake } = await mountCloud({ state: "disconnected", installed: false }, true);
    click(button(advancedButtonText));
    await settle();
    click(button(removalTexts.submit));
    await settle();
    type(dialogInput(0), "198.51.100.4");
    fake.answers.Remove = () => {
      throw new Error("timeout");
    };
    click(submitButton());
    await settle();
    expect(text()).toContain("Could not delete your server at Hetzner. Try again.");
    expect(text()).not.toContain(removalTexts.failedWipe);
  });
});
