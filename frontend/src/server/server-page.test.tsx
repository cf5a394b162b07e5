import { afterEach, describe, expect, it } from "vitest";

import { button, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { advancedTexts } from "./advanced";
import { changedKeyTexts } from "./changed-key";
import { draft, FakeRemote, status } from "./fake-remote";
import { ServerPageModel } from "./page-model";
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
    expect(text()).toContain(`ssh -i '/home/ann/.ssh/it'"'"'s mine' -p 2222 ubuntu@203.0.113.7`);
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
