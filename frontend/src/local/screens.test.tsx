import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";

import { button, byRole, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { LocalConfirmation } from "./confirmation";
import { answeringModel, launcherError } from "./fake-services";
import {
  actionRequest,
  beta,
  continuingSetupStatus,
  downloadedStatus,
  freshStatus,
  imageOf,
  latest,
  runningStatus,
  setupStatus,
  setupViews,
  stoppedStatus,
  welcomeStatus,
  type SetupViewName,
} from "./fixtures";
import { LocalPage } from "./local-page";
import { LocalModel } from "./model";
import type { Status } from "./records";

const req = actionRequest;

let view: Rendered | undefined;
let model: LocalModel | undefined;

afterEach(() => {
  model?.stop();
  view?.unmount();
  view = undefined;
  model = undefined;
});

// This computer's page and its floating confirmation over the fake service;
// the status answers with whatever the test set last.
async function mount(first: Status, props: Partial<Parameters<typeof LocalPage>[0]> = {}) {
  const { services, model: started, setCurrent } = answeringModel(first);
  model = started;
  const m = started;
  view = render(
    <>
      <LocalPage model={m} {...props} />
      <LocalConfirmation model={m} />
    </>,
  );
  await settle();
  return {
    services,
    model: m,
    host: view.host,
    setStatus: setCurrent,
  };
}

const text = () => document.body.textContent ?? "";
const dialog = () => document.querySelector<HTMLElement>("[role=alertdialog], [role=dialog]");
const cardState = () => document.querySelector("[data-card-state]")?.getAttribute("data-card-state");

describe("setup screen", () => {
  it("downloads the chosen channel with progress and its details, then offers to start", async () => {
    const t = await mount(freshStatus({ channels: [latest, { ...beta, available: false }] }));
    expect(text()).toContain("Install Wintrope");
    const select = document.querySelector("select")!;
    expect(text()).toContain("The current release.");
    act(() => {
      select.value = "beta";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(text()).toContain("Early releases. Downloads are not available yet.");
    expect(button("Download Beta").disabled).toBe(true);
    act(() => {
      select.value = "latest";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });

    click(button("Download Latest"));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("download", { channel: "latest" })]]);
    expect(byRole("status").some((s) => s.textContent === "Downloading Wintrope…")).toBe(true);
    expect(text()).toContain("Keep this window open while we finish.");

    t.setStatus(freshStatus({ busy: "Downloading Wintrope…", buildOutput: "layer 1: done\nlayer 2: 40%" }));
    await act(() => t.model.refresh());
    click(button("Progress details"));
    const output = document.querySelector('[aria-label="Recent build or download output"]');
    expect(output?.textContent).toBe("layer 1: done\nlayer 2: 40%");

    t.setStatus(downloadedStatus());
    t.services.resolve("Execute");
    await settle();
    expect(text()).not.toContain("Progress details");
    expect(button("Start and open Wintrope").disabled).toBe(false);
  });

  it.each([
    [
      "the welcome screen with the sign-in choice",
      welcomeStatus(),
      ["Let’s set up Wintrope", "Docker is already ready on this computer.", "Start Wintrope when I sign in to Windows", "Set up Wintrope"],
      [],
    ],
    [
      "the automatic continuation while Windows support installs",
      continuingSetupStatus({ busy: "Installing Windows support…" }),
      ["Continuing setup…", "Approve the Windows administrator prompt, then follow the installer. Keep this window open.", "Installing Windows support…"],
      ["Continue setup"],
    ],
    [
      "the Docker step waiting for Docker",
      {
        ...welcomeStatus({ setup: { active: true, automatic: false, canConfigure: false, startOnLogin: true } }),
        view: {
          ...welcomeStatus().view,
          title: "Finish setup in Docker",
          primaryAction: "open_docker_setup",
          primaryLabel: "Open Docker",
          waitingForDocker: true,
        },
      },
      ["We’ll continue automatically once Docker is ready."],
      ["Start Wintrope when I sign in to Windows"],
    ],
    [
      "one channel, not available yet",
      freshStatus({ channels: [{ ...latest, available: false }] }),
      ["Downloads are not available yet."],
      ["Version", "Download Latest"],
    ],
    [
      "Docker missing",
      freshStatus({ dockerReady: false }, { title: "Install Docker to get started", primaryAction: "install_docker", primaryLabel: "Download Docker", waitingForDocker: true }),
      ["Install Docker to get started", "Already installed? Open Docker and finish its setup. We’ll continue automatically.", "Download Docker"],
      [],
    ],
  ])("draws %s", async (_, status, shown, hidden) => {
    await mount(status);
    for (const s of shown) expect(text()).toContain(s);
    for (const s of hidden) expect(text()).not.toContain(s);
  });

  it("sends the sign-in choice with the setup step, and shows Back only while idle", async () => {
    let backs = 0;
    const t = await mount(welcomeStatus(), { onBack: () => backs++ });
    click(document.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    click(button("Back"));
    expect(backs).toBe(1);
    click(button("Set up Wintrope"));
    await settle();
    expect(t.services.callsOf("Setup")).toEqual([[{ action: "begin", startOnLogin: false }]]);
    expect(byRole("button", "Back")).toHaveLength(0);
    expect(document.querySelector<HTMLInputElement>("input[type=checkbox]")!.disabled).toBe(true);
  });
});

describe("guided setup screens", () => {
  const begin = { action: "begin", startOnLogin: true };
  it.each<[SetupViewName, string, unknown[], string]>([
    ["welcome", "Setup", [begin], "Setting up Wintrope…"],
    ["welcomeDockerReady", "Setup", [begin], "Setting up Wintrope…"],
    ["checkFailed", "CheckStatus", [], "Checking setup…"],
    ["virtualization", "SetupHelp", ["virtualization"], "Opening instructions…"],
    ["requirements", "SetupHelp", ["requirements"], "Opening requirements…"],
    ["restart", "Setup", [{ action: "restart", startOnLogin: true }], "Restarting Windows…"],
    ["failed", "Setup", [{ action: "continue", startOnLogin: true }], "Setting up Wintrope…"],
    ["dockerStep", "Setup", [{ action: "open_docker", startOnLogin: true }], "Opening Docker…"],
  ])("%s: drawn as the launcher words it, and its button asks %s", async (name, method, args, progress) => {
    const status = setupStatus(name);
    const v: Partial<typeof status.view> = setupViews[name];
    const t = await mount(status);
    expect(document.querySelector("#local-setup-title")?.textContent).toBe(v.title);
    const paragraph = document.querySelector("#local-setup-title + p");
    const alerts = byRole("alert");
    if (v.details) {
      // The description goes with the details, in one alert.
      expect(paragraph).toBeNull();
      expect(alerts).toHaveLength(1);
      expect(alerts[0]!.querySelector("p")?.textContent).toBe(v.description);
      click(button("Details", alerts[0]));
      expect(alerts[0]!.textContent).toContain(v.details);
    } else {
      expect(paragraph?.textContent).toBe(v.description);
      expect(alerts).toHaveLength(0);
    }
    expect(text().includes("Start Wintrope when I sign in to Windows")).toBe(status.setup!.canConfigure);
    expect(text().includes("We’ll continue automatically once Docker is ready.")).toBe(name === "dockerStep");

    const reads = t.services.callsOf("Status").length;
    click(button(v.primaryLabel!));
    if (method === "Status") {
      await settle();
      expect(t.services.callsOf("Status").length).toBe(reads + 1);
    } else {
      expect(byRole("status").some((s) => s.textContent === progress)).toBe(true);
      expect(t.services.callsOf(method as never)).toEqual([args]);
    }
    for (const other of ["Setup", "SetupHelp", "Execute", "InstallDocker", "StartDocker"]) {
      if (other !== method) expect(t.services.callsOf(other as never)).toHaveLength(0);
    }
  });

  it("shows the setup's warnings, and its own failure beside the screen", async () => {
    const warning = "Setup won’t resume automatically after a Windows restart. Open Wintrope Launcher yourself to continue.";
    const t = await mount(setupStatus("restart", { warnings: [{ message: warning }] }));
    expect(byRole("alert").map((a) => a.textContent)).toEqual([warning]);
    click(button("Restart and continue"));
    await settle();
    t.services.reject("Setup", launcherError("restart Windows: exit status 1: Access is denied."));
    await settle();
    const alerts = byRole("alert").map((a) => a.querySelector("p")?.textContent);
    expect(alerts).toEqual([warning, "Could not continue setup. Try again."]);
    // An error shown stops nothing: the screen offers the step again.
    expect(button("Restart and continue").disabled).toBe(false);
  });
});

describe("home screen", () => {
  it("starts and opens, then shows Wintrope running", async () => {
    const t = await mount(downloadedStatus());
    expect(cardState()).toBe("stopped");
    click(button("Start and open Wintrope"));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("apply", { preparedImageID: imageOf("1.0.0").imageID })]]);
    expect(text()).toContain("Starting Wintrope…");
    t.services.resolve("Execute");
    await settle();
    t.setStatus(runningStatus());
    t.services.resolve("Open", "");
    await settle();
    expect(cardState()).toBe("running");
    expect(text()).toContain("You can close this window. Wintrope keeps running in the background.");
    expect(text()).toContain("1.0.0");
  });

  it("asks before stopping: Cancel first, then Stop with confirmInterruption", async () => {
    const t = await mount(runningStatus());
    click(button("Stop"));
    await settle();
    expect(dialog()?.textContent).toContain("Stop the app?");
    expect(dialog()?.textContent).toContain("Any work in progress will stop. Your saved data stays in place");
    click(button("Cancel", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toHaveLength(0);

    click(button("Stop"));
    await settle();
    t.services.answers.Execute = () => undefined;
    t.setStatus(stoppedStatus());
    click(button("Stop", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("stop", { confirmInterruption: true })]]);
    expect(cardState()).toBe("stopped");
    expect(button("Start").disabled).toBe(false);
    expect(text()).toContain("Start Wintrope to use it again.");
  });

  it("applies a downloaded update from its dialog without a further question", async () => {
    const t = await mount(stoppedStatus({ prepared: imageOf("1.1.0"), canApply: true }));
    expect(text()).toContain("Wintrope 1.1.0 is ready to apply");
    click(button("View update"));
    await settle();
    expect(dialog()?.textContent).toContain("What’s new in Wintrope 1.1.0");
    expect(dialog()?.textContent).toContain("This release does not include release notes.");
    expect(dialog()?.textContent).toContain("The update is downloaded. Applying starts Wintrope with it.");
    click(button("Apply and start", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([
      [req("apply", { preparedImageID: imageOf("1.1.0").imageID, confirmInterruption: true })],
    ]);
    expect(byRole("dialog")).toHaveLength(0);
  });

  it("asks before applying while Wintrope runs", async () => {
    const t = await mount(runningStatus({ prepared: imageOf("1.1.0"), canApply: true }));
    void t.model.maintain("apply");
    await settle();
    expect(dialog()?.textContent).toContain("Apply and restart Wintrope?");
    click(button("Apply and restart", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([
      [req("apply", { preparedImageID: imageOf("1.1.0").imageID, confirmInterruption: true })],
    ]);
  });

  it("downloads an available update from the dialog, which stays open", async () => {
    const t = await mount(runningStatus());
    t.services.answers.CheckForUpdates = () => ({
      changelog: "## Fixes\n\n- Faster start\n\n<b>raw</b>",
      channel: "beta",
      release: imageOf("1.2.0").release!,
      available: true,
    });
    await act(() => t.model.checkImageUpdate("footer"));
    click(button("View update"));
    await settle();
    const d = dialog()!;
    expect(Array.from(d.querySelectorAll("h2"), (h) => h.textContent)).toContain("Fixes");
    expect(d.querySelector("li")?.textContent).toBe("Faster start");
    expect(d.querySelector("b")).toBeNull();
    click(button("Download", d));
    await settle();
    // The update's channel, not the one chosen for a first download.
    expect(t.services.callsOf("Execute")).toEqual([[req("download", { channel: "beta" })]]);
    expect(dialog()?.textContent).toContain("Downloading Wintrope…");
    t.services.reject("Execute", launcherError("download: registry went away"));
    await settle();
    expect(dialog()?.textContent).toContain("Could not download Wintrope. Try again.");
  });

  it("repairs from the tools list after the confirmation, with the notice in its row", async () => {
    const t = await mount(runningStatus());
    t.services.answers.Execute = () => undefined;
    click(button("Repair"));
    await settle();
    expect(dialog()?.textContent).toContain("Repair Wintrope?");
    click(button("Repair Wintrope", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("repair", { confirmInterruption: true })]]);
    const tools = document.querySelector('[aria-label="Tools"]')!;
    expect(tools.textContent).toContain("Repair finished. Your saved data has been kept.");
  });

  it("reverts to the previous image, named in the link and the confirmation", async () => {
    const t = await mount(runningStatus({ previous: imageOf("0.9.0"), canRevert: true }));
    t.services.answers.Execute = () => undefined;
    expect(text()).toContain("Serious problem with this version?");
    click(button("Revert to Latest 0.9.0"));
    await settle();
    expect(dialog()?.querySelector("h2")?.textContent).toBe("Revert to Latest 0.9.0?");
    click(button("Revert", dialog()!));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("revert", { confirmInterruption: true })]]);
    expect(byRole("status").some((s) => s.textContent === "Wintrope is running the previous version again.")).toBe(true);
  });

  const startFailure = {
    action: "start",
    at: "2026-12-14T12:47:38Z",
    message: "start Wintrope: container exited (1)",
    summary: "Wintrope couldn’t start",
  };

  it("after a failed start, shows the view's explanation and no text of its own", async () => {
    const t = await mount(stoppedStatus());
    click(button("Start"));
    await settle();
    t.setStatus(
      stoppedStatus(
        { lastFailure: startFailure },
        {
          startFailed: true,
          title: "Wintrope couldn’t start",
          description: "Wintrope couldn’t finish starting. Try again, or use Repair if it keeps failing. Your data is kept.",
          details: "container exited (1)",
          primaryAction: "start",
          primaryLabel: "Try again",
        },
      ),
    );
    t.services.reject("Execute", launcherError("start Wintrope: container exited (1)"));
    await settle();
    expect(cardState()).toBe("failed");
    expect(text()).not.toContain("Could not start Wintrope. Try again.");
    const alerts = byRole("alert");
    expect(alerts).toHaveLength(1);
    expect(alerts[0]!.textContent).toContain("Wintrope couldn’t finish starting.");
    click(button("Details", alerts[0]));
    expect(alerts[0]!.textContent).toContain("container exited (1)");
    expect(button("Try again").disabled).toBe(false);
    expect(byRole("button", "Start")).toHaveLength(0);
  });

  it("shows a failed repair at main as the status's last failure: its summary, its message as details", async () => {
    const needsRepair = (over: Partial<Status> = {}) =>
      stoppedStatus(
        { containerState: "absent", imageID: "", ...over },
        {
          title: "Wintrope needs repair",
          description: "Docker no longer has your installed version. Repair downloads it again and sets Wintrope up. Your saved data is kept.",
          primaryAction: "repair",
          primaryLabel: "Repair Wintrope",
          canStart: false,
        },
      );
    const t = await mount(needsRepair());
    expect(cardState()).toBe("attention");
    click(button("Repair Wintrope"));
    await settle();
    expect(t.services.callsOf("Execute")).toEqual([[req("repair")]]);
    t.setStatus(needsRepair({ lastFailure: { ...startFailure, action: "repair", message: "repair Wintrope: pull: manifest unknown" } }));
    t.services.reject("Execute", launcherError("repair Wintrope: pull: manifest unknown"));
    await settle();
    expect(text()).not.toContain("Could not repair Wintrope. Try again.");
    const alert = byRole("alert").find((a) => a.textContent?.startsWith("Wintrope couldn’t start"))!;
    expect(alert.textContent).not.toContain("manifest unknown");
    click(button("Details", alert));
    expect(alert.textContent).toContain("repair Wintrope: pull: manifest unknown");
  });

  it("offers the support report in support mode, with the error shown", async () => {
    const calls = stubLauncher();
    const t = await mount(
      runningStatus(
        { containerState: "unavailable", browserReady: false },
        {
          title: "Wintrope needs attention",
          description: "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help.",
          details: "the name wintrope is already used by another application",
          primaryAction: "support",
          primaryLabel: "Copy for support",
          canStop: false,
          canRepair: false,
          canOpenTerminal: false,
        },
      ),
    );
    t.services.answers.SupportReport = () => "report text";
    expect(cardState()).toBe("attention");
    expect(text()).toContain("Needs attention");
    expect(byRole("button", "Details")).toHaveLength(1);
    click(button(/Copy for support/));
    await settle();
    expect(t.services.callsOf("SupportReport")).toEqual([[""]]);
    expect(calls).toContainEqual(["Shell.SetClipboardText", ["report text"]]);
    expect(text()).toContain("Details copied. Paste them into your message to support.");
    expect(button("Repair").disabled).toBe(true);
  });

  it("offers Open Terminal and Details only where the page has them", async () => {
    let opened = 0;
    await mount(runningStatus(), { onOpenTerminal: () => opened++ });
    expect(text()).toContain("Sign in to AI tools or run commands inside Wintrope.");
    click(button("Open Terminal"));
    expect(opened).toBe(1);
    view?.unmount();
    view = undefined;
    model?.stop();
    await mount(stoppedStatus());
    expect(text()).toContain("Available when Wintrope’s container is running with valid settings.");
    expect(byRole("button", "Open Terminal")).toHaveLength(0);
  });
});
