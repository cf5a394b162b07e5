import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { DiskUsage } from "../bridge/generated";
import { button, byRole, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { supportReportTexts } from "../ui/support-report";
import { AdvancedPage, advancedTexts } from "./advanced-page";
import { diskTexts } from "./disk-usage";
import { answeringModel, launcherError } from "./fake-services";
import { actionRequest, beta, downloadedStatus, imageOf, latest, runningStatus, stoppedStatus } from "./fixtures";
import type { LauncherChannelModel, LauncherChannelState } from "./launcher-channel";
import { LocalModel } from "./model";
import type { Status } from "./records";

const measured: DiskUsage = { homeVolume: 12_345_678, dataFolder: 999_999, images: 1_500_000_000, imageCount: 2 };

const t = advancedTexts;
let view: Rendered | undefined;
let model: LocalModel | undefined;

afterEach(() => {
  model?.stop();
  view?.unmount();
  view = undefined;
  model = undefined;
  vi.unstubAllGlobals();
});

// The page over the fake DeploymentService; the log and the clipboard go
// through the launcher, stubbed. The status answers with whatever the test
// set last; disk use waits for the test unless it set an answer.
async function mount(first: Status, props: { launcher?: LauncherChannelModel; onAddServer?: () => void } = {}) {
  const launcherCalls = stubLauncher((name) => {
    if (name === "LogService.Recent") return { text: "launcher: started", earlier: false, path: "/home/u/.wintrope/logs/launcher.log" };
    return null;
  });
  const { services, model: started, setCurrent } = answeringModel(first);
  model = started;
  await settle();
  const m = started;
  m.setAdvancedOpen(true);
  view = render(<AdvancedPage model={m} {...props} />);
  await settle();
  return {
    services,
    model: m,
    launcherCalls,
    setStatus: async (s: Status) => {
      setCurrent(s);
      await act(() => m.refresh());
    },
  };
}

const text = () => view!.host.textContent ?? "";
// The technical details' rows as [term, value].
const rows = () =>
  Array.from(view!.host.querySelectorAll("dt"), (dt) => [dt.textContent, dt.nextElementSibling?.textContent]);
const row = (term: string) => rows().find(([d]) => d === term)?.[1];
const card = (title: string) => view!.host.querySelector<HTMLElement>(`section[aria-label="${title}"]`) ?? undefined;

describe("technical details", () => {
  it("shows the status's rows and the sizes once measured", async () => {
    const s = await mount(runningStatus());
    expect(s.services.callsOf("DiskUsage")).toHaveLength(1);
    expect(rows()).toEqual([
      [t.details.launcherVersion, "1.4.0"],
      [t.details.dockerContext, "default"],
      [t.details.container, "running"],
      [t.details.dataFolder, "…"],
      [t.details.homeVolume, "…"],
      [t.details.images, "…"],
      [t.details.currentImage, imageOf("1.0.0").imageID],
    ]);
    s.services.resolve("DiskUsage", measured);
    await settle();
    expect(row(t.details.dataFolder)).toBe("1000 KB");
    expect(row(t.details.homeVolume)).toBe("12 MB");
    expect(row(t.details.images)).toBe("up to 1.50 GB · 2 versions");
    expect(view!.host.querySelector('[data-testid="log-text"]')?.textContent).toBe("launcher: started");
    expect(text()).toContain("/home/u/.wintrope/logs/launcher.log");
  });

  it.each<[string, Partial<Status>, Partial<DiskUsage>, [string, string | undefined][]]>([
    [
      "nothing known",
      { launcherVersion: "", dockerContext: "", containerState: "", imageID: "" },
      { homeVolume: -1, dataFolder: -1, images: -1, imageCount: 0 },
      [
        [t.details.launcherVersion, "Unknown"],
        [t.details.dockerContext, "Unavailable"],
        [t.details.container, "Unknown"],
        [t.details.dataFolder, "Unavailable"],
        [t.details.homeVolume, "Unavailable"],
        [t.details.images, "Unavailable"],
      ],
    ],
    [
      "one version of unknown size",
      {},
      { images: -1, imageCount: 1 },
      [[t.details.images, "Unavailable · 1 version"]],
    ],
    ["no version", {}, { images: 0, imageCount: 0 }, [[t.details.images, "up to 0 KB"]]],
  ])("%s", async (_what, status, usage, want) => {
    const s = await mount(runningStatus(status));
    s.services.resolve("DiskUsage", { ...measured, ...usage });
    await settle();
    for (const [term, value] of want) expect(row(term)).toBe(value);
    expect(rows().some(([d]) => d === t.details.currentImage)).toBe(status.imageID !== "");
  });

  it("measures nothing while Docker is not ready, then once it is ready and when the image changes", async () => {
    const s = await mount(runningStatus({ dockerReady: false }));
    expect(s.services.callsOf("DiskUsage")).toHaveLength(0);
    expect(row(t.details.homeVolume)).toBe("…");
    await s.setStatus(runningStatus());
    expect(s.services.callsOf("DiskUsage")).toHaveLength(1);
    s.services.resolve("DiskUsage", measured);
    await settle();
    await s.setStatus(runningStatus({ imageID: "sha256:" + "b".repeat(64) }));
    expect(s.services.callsOf("DiskUsage")).toHaveLength(2);
    await s.setStatus(runningStatus({ imageID: "sha256:" + "b".repeat(64), dockerReady: false }));
    expect(row(t.details.homeVolume)).toBe("…");
  });

  it("shows a failed measurement with its details, and Refresh details reads and measures again", async () => {
    const s = await mount(runningStatus());
    s.services.reject("DiskUsage", launcherError("disk-usage: Cannot connect to the Docker daemon"));
    await settle();
    const alert = byRole("alert", undefined, view!.host)[0]!;
    expect(alert.textContent).toContain(diskTexts.failed);
    click(button("Details", alert));
    expect(alert.textContent).toContain("Cannot connect to the Docker daemon");

    const reads = s.services.callsOf("Status").length;
    s.services.answers.DiskUsage = () => measured;
    click(button(t.details.refresh));
    await settle();
    // The page's own 2-second poll may read once more on a slow machine.
    expect(s.services.callsOf("Status").length).toBeGreaterThan(reads);
    expect(row(t.details.homeVolume)).toBe("12 MB");
    expect(text()).not.toContain(diskTexts.failed);
  });

  it("disables Refresh details while busy", async () => {
    await mount(runningStatus({ busy: "Downloading Wintrope…" }));
    expect(button(t.details.refresh).disabled).toBe(true);
  });

  it("collects the support report with the error shown, then reads the status and measures again", async () => {
    const s = await mount(runningStatus());
    s.services.resolve("DiskUsage", measured);
    // A failed action left its error text.
    s.services.answers.OpenFiles = () => {
      throw launcherError("xdg-open: permission denied");
    };
    await act(() => s.model.openFiles());
    s.services.answers.SupportReport = () => "Wintrope Launcher support report";
    s.services.answers.DiskUsage = () => measured;
    const reads = s.services.callsOf("Status").length;
    click(button(supportReportTexts.copy, card(t.details.title)));
    await settle();
    expect(s.services.callsOf("SupportReport")).toEqual([["xdg-open: permission denied"]]);
    expect(s.launcherCalls).toContainEqual(["Shell.SetClipboardText", ["Wintrope Launcher support report"]]);
    expect(text()).toContain(supportReportTexts.done);
    expect(s.services.callsOf("Status").length).toBe(reads + 1);
    expect(s.services.callsOf("DiskUsage")).toHaveLength(2);
  });
});

describe("the offer of a server", () => {
  it("shows only where the root offers it, and Add a server switches", async () => {
    const added = vi.fn();
    await mount(runningStatus(), { onAddServer: added });
    const offer = card(t.server.title)!;
    expect(offer.textContent).toContain(t.server.text);
    expect(offer.textContent).toContain(t.server.note);
    expect(button(`${t.server.move}${t.server.comingSoon}`, offer).disabled).toBe(true);
    click(button(t.server.add, offer));
    expect(added).toHaveBeenCalledTimes(1);
    view!.unmount();
    view = undefined;
    model!.stop();
    await mount(runningStatus());
    expect(card(t.server.title)).toBeUndefined();
  });
});

describe("the Wintrope channel chooser", () => {
  const two = [latest, beta];

  it("shows only with several channels", async () => {
    await mount(runningStatus());
    expect(card(t.channels.title)).toBeUndefined();
  });

  it.each<[string, Status, string]>([
    ["the view can stop", runningStatus({ channels: two }), "The current release. Nothing changes until you apply it."],
    ["nothing runs", stoppedStatus({ channels: two }), "The current release. Wintrope starts when you apply it."],
    [
      "the channel is not available",
      runningStatus({ channels: [{ ...latest, available: false }, beta] }),
      "The current release. Downloads are not available yet.",
    ],
  ])("describes the chosen channel when %s", async (_what, status, want) => {
    await mount(status);
    const channels = card(t.channels.title)!;
    expect(channels.textContent).toContain(want);
    expect(button("Download Latest", channels).disabled).toBe(!status.channels[0]!.available);
  });

  it("names the installed image in its subtitle", async () => {
    await mount(runningStatus({ channels: two }));
    expect(card(t.channels.title)!.textContent).toContain("Running: Latest 1.0.0");
    view!.unmount();
    view = undefined;
    model!.stop();
    await mount(stoppedStatus({ channels: two }));
    expect(card(t.channels.title)!.textContent).toContain("Installed: Latest 1.0.0");
  });

  it("downloads the chosen channel and says it is ready, in the card", async () => {
    const s = await mount(runningStatus({ channels: two }));
    const channels = card(t.channels.title)!;
    const select = channels.querySelector("select")!;
    expect(Array.from(select.options, (o) => o.textContent)).toEqual(["Latest", "Beta"]);
    act(() => {
      select.value = "beta";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(channels.textContent).toContain("Early releases. Nothing changes until you apply it.");
    click(button("Download Beta", channels));
    expect(button("Download Beta", channels).disabled).toBe(true);
    expect(s.services.callsOf("Execute")).toEqual([[actionRequest("download", { channel: "beta" })]]);
    s.services.resolve("Execute");
    await settle();
    expect(byRole("status", undefined, channels).map((e) => e.textContent)).toContain("Ready to apply. Wintrope has not been restarted.");
    expect(s.model.getSnapshot().advancedOpen).toBe(true);
  });

  it("is not offered while Docker is not ready", async () => {
    await mount(runningStatus({ channels: two, dockerReady: false }));
    expect(button("Download Latest").disabled).toBe(true);
  });

  it.each<[string, Partial<Status>, string, string, boolean]>([
    ["it can apply", { canApply: true }, "Beta 2.0.0 is ready to apply", t.channels.canApply, true],
    ["Docker is not ready", { dockerReady: false }, "Beta 2.0.0 was prepared earlier", t.channels.setupIssue, false],
    ["the container is unavailable", { containerState: "unavailable" }, "Beta 2.0.0 was prepared earlier", t.channels.setupIssue, false],
    ["it cannot apply", {}, "Beta 2.0.0 was prepared earlier", t.channels.cannotApply, false],
  ])("explains the prepared image when %s", async (_what, over, title, explanation, enabled) => {
    await mount(runningStatus({ channels: two, prepared: imageOf("2.0.0", { channel: "beta" }), canApply: false, ...over }));
    const channels = card(t.channels.title)!;
    expect(channels.textContent).toContain(title);
    const explanations = [t.channels.canApply, t.channels.setupIssue, t.channels.cannotApply];
    expect(explanations.filter((e) => channels.textContent?.includes(e))).toEqual([explanation]);
    expect(button(t.channels.applyAndRestart, channels).disabled).toBe(!enabled);
  });

  it("applies the prepared image: after confirmation while running, at once when stopped", async () => {
    const prepared = imageOf("2.0.0", { channel: "beta" });
    const s = await mount(downloadedStatus({ channels: two, prepared, canApply: true }));
    click(button(t.channels.applyAndStart));
    expect(s.services.callsOf("Execute")).toEqual([
      [actionRequest("apply", { preparedImageID: prepared.imageID })],
    ]);
    s.services.resolve("Execute");
    await settle();
    expect(s.model.getSnapshot().place).toBe("channels");

    await s.setStatus(runningStatus({ channels: two, prepared, canApply: true }));
    click(button(t.channels.applyAndRestart));
    expect(s.model.getSnapshot().pending).toEqual({ action: "apply", preparedImageID: prepared.imageID, place: "channels" });
  });

  it("shows the progress output while there is some", async () => {
    await mount(runningStatus({ channels: two, buildOutput: "pulling layer 1/3" }));
    expect(button("Progress details")).toBeTruthy();
  });
});

describe("the Launcher channel field", () => {
  // An update model whose state the test sets.
  class FakeLauncher implements LauncherChannelModel {
    state: LauncherChannelState | null;
    chosen: string[] = [];
    private listeners = new Set<() => void>();
    constructor(state: LauncherChannelState | null) {
      this.state = state;
    }
    subscribe = (fn: () => void) => {
      this.listeners.add(fn);
      return () => this.listeners.delete(fn);
    };
    getSnapshot = () => this.state;
    setChannel = (c: string) => void this.chosen.push(c);
    set(change: Partial<LauncherChannelState>) {
      this.state = { ...this.state!, ...change };
      act(() => {
        for (const fn of this.listeners) fn();
      });
    }
  }
  const offered: LauncherChannelState = {
    enabled: true,
    channel: "stable",
    channels: ["stable", "beta", "alpha", "nightly"],
    canChange: true,
    busy: false,
  };

  it.each<[string, LauncherChannelState | null]>([
    ["before the first update status", null],
    ["while updates are disabled", { ...offered, enabled: false }],
    ["with one channel", { ...offered, channels: ["stable"] }],
  ])("is not shown %s", async (_what, state) => {
    await mount(runningStatus(), { launcher: new FakeLauncher(state) });
    expect(text()).not.toContain(t.channels.launcherText);
    expect(card(t.channels.title)).toBeUndefined();
  });

  it("offers the launcher's channels by name and switches", async () => {
    const launcher = new FakeLauncher(offered);
    await mount(runningStatus(), { launcher });
    const channels = card(t.channels.title)!;
    expect(channels.textContent).toContain(t.channels.launcherText);
    const select = channels.querySelector("select")!;
    expect(Array.from(select.options, (o) => o.textContent)).toEqual(["Latest", "Beta", "Alpha", "nightly"]);
    act(() => {
      select.value = "beta";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(launcher.chosen).toEqual(["beta"]);
    launcher.set({ busy: true });
    expect(select.disabled).toBe(true);
    launcher.set({ busy: false, canChange: false });
    expect(select.disabled).toBe(true);
  });

  it("shows a failure with field errors under the field, and another as an alert with details", async () => {
    const launcher = new FakeLauncher({ ...offered, failure: { message: "Unknown channel.", fieldErrors: true } });
    await mount(runningStatus(), { launcher });
    const select = card(t.channels.title)!.querySelector("select")!;
    expect(select.getAttribute("aria-invalid")).toBe("true");
    expect(byRole("alert", undefined, card(t.channels.title))).toHaveLength(0);
    expect(card(t.channels.title)!.textContent).toContain("Unknown channel.");

    launcher.set({
      failure: { message: "Could not switch Launcher’s release channel. Try again.", details: "write channel: disk full", fieldErrors: false },
    });
    expect(select.getAttribute("aria-invalid")).toBeNull();
    const alert = byRole("alert", undefined, card(t.channels.title))[0]!;
    expect(alert.textContent).toContain("Could not switch Launcher’s release channel. Try again.");
    click(button("Details", alert));
    expect(alert.textContent).toContain("write channel: disk full");
  });
});

describe("opening the page", () => {
  it("reads the status", async () => {
    const s = await mount(runningStatus());
    s.model.setAdvancedOpen(false);
    const reads = s.services.callsOf("Status").length;
    s.model.setAdvancedOpen(true);
    await settle();
    expect(s.services.callsOf("Status").length).toBe(reads + 1);
    click(button(t.back));
    expect(s.model.getSnapshot().advancedOpen).toBe(false);
  });
});
