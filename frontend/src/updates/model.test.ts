import { afterEach, describe, expect, it, vi } from "vitest";

import type { UpdateStatus } from "../bridge/generated";
import { settle } from "../test/dom";
import { FakeUpdates, updateStatuses } from "./fake-updates";
import { UpdateModel, updateModelTexts } from "./model";

function fieldFailure(message: string, field?: string): Error {
  return new Error("refused", { cause: { errors: [field ? { field, message } : { message }] } });
}

function make(first: UpdateStatus = updateStatuses.available) {
  const service = new FakeUpdates();
  service.answers.GetStatus = () => first;
  let focus: () => void = () => undefined;
  const image = vi.fn(async () => ({ release: { version: "1.0.0" }, available: false }));
  const model = new UpdateModel({
    service,
    checkImage: image,
    onFocus: (fn) => {
      focus = fn;
      return () => undefined;
    },
  });
  return { service, model, image, focus: () => focus() };
}

describe("UpdateModel", () => {
  let stop: (() => void) | undefined;
  afterEach(() => {
    stop?.();
    vi.useRealTimers();
  });

  it("reads the status at start and every 2 s, one read at a time", async () => {
    vi.useFakeTimers();
    const service = new FakeUpdates();
    const model = new UpdateModel({ service, checkImage: vi.fn(), onFocus: () => () => undefined });
    model.start();
    stop = () => model.stop();
    expect(service.callsOf("GetStatus")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(4000);
    expect(service.callsOf("GetStatus")).toHaveLength(1);
    service.reject("GetStatus", new Error("gone"));
    await vi.advanceTimersByTimeAsync(2000);
    expect(service.callsOf("GetStatus")).toHaveLength(2);
    expect(model.getSnapshot().status).toBeNull();
    service.resolve("GetStatus", updateStatuses.ready);
    await vi.advanceTimersByTimeAsync(0);
    expect(model.getSnapshot().status?.phase).toBe("ready");
  });

  it("checks in the background when the window gains focus and ignores the outcome", async () => {
    const { service, model, focus } = make();
    service.answers.CheckInBackground = () => {
      throw new Error("busy");
    };
    model.start();
    stop = () => model.stop();
    focus();
    focus();
    await settle();
    expect(service.callsOf("CheckInBackground")).toHaveLength(2);
    expect(model.getSnapshot().failure).toBeNull();
  });

  it("keeps the dialog open with a failed download's failure and reads the status again", async () => {
    const { service, model } = make();
    model.start();
    stop = () => model.stop();
    await settle();
    const reads = service.callsOf("GetStatus").length;
    void model.download();
    expect(model.getSnapshot()).toMatchObject({ open: true, working: true, busy: true });
    service.reject("DownloadUpdate", new Error("digest mismatch"));
    await settle();
    expect(model.getSnapshot()).toMatchObject({
      open: true,
      working: false,
      failure: { place: "dialog", message: updateModelTexts.downloadFailed, details: "digest mismatch", fieldErrors: false },
    });
    expect(service.callsOf("GetStatus").length).toBe(reads + 1);
  });

  it("says so when the status cannot be read after a successful action", async () => {
    const { service, model } = make(updateStatuses.ready);
    model.start();
    stop = () => model.stop();
    await settle();
    service.answers.GetStatus = undefined;
    void model.restart();
    service.resolve("RestartToUpdate");
    await settle();
    service.reject("GetStatus", new Error("gone"));
    await settle();
    expect(model.getSnapshot().failure).toEqual({ place: "dialog", message: updateModelTexts.refreshFailed, fieldErrors: false });
  });

  it("ignores a second action or check while one runs", async () => {
    const { service, model, image } = make();
    model.start();
    stop = () => model.stop();
    await settle();
    void model.download();
    void model.restart();
    void model.setChannel("beta");
    void model.check("dialog");
    model.press("download");
    expect(service.callsOf("DownloadUpdate")).toHaveLength(1);
    expect(service.callsOf("RestartToUpdate")).toHaveLength(0);
    expect(service.callsOf("SetChannel")).toHaveLength(0);
    expect(service.callsOf("CheckForUpdates")).toHaveLength(0);
    expect(image).not.toHaveBeenCalled();
    service.resolve("DownloadUpdate", updateStatuses.ready);
    await settle();
    expect(model.getSnapshot().working).toBe(false);
  });

  it("shows a refused channel switch at the channel field, without opening the dialog", async () => {
    const { service, model } = make(updateStatuses.idle);
    model.start();
    stop = () => model.stop();
    await settle();
    model.channel.setChannel("alpha");
    service.reject("SetChannel", fieldFailure("This Launcher build doesn’t offer that release channel.", "channel"));
    await settle();
    expect(service.callsOf("SetChannel")).toEqual([["alpha"]]);
    expect(model.getSnapshot().open).toBe(false);
    expect(model.channel.getSnapshot()).toEqual({
      enabled: true,
      channel: "stable",
      channels: ["stable", "beta", "alpha"],
      canChange: true,
      busy: false,
      failure: { message: "This Launcher build doesn’t offer that release channel.", details: undefined, fieldErrors: true },
    });
  });

  it("cannot close the dialog while the launcher restarts", async () => {
    const { model } = make(updateStatuses.restarting);
    model.start();
    stop = () => model.stop();
    await settle();
    model.openDialog();
    model.closeDialog();
    model.press("close");
    expect(model.getSnapshot().open).toBe(true);
  });

  it("brings a dismissed notice back when a check asks to reveal it", async () => {
    const { service, model } = make();
    model.start();
    stop = () => model.stop();
    await settle();
    model.dismissNotice();
    expect(model.getSnapshot().dismissed).toBe(true);
    service.answers.CheckForUpdates = () => ({
      status: updateStatuses.available,
      outcome: "update_found",
      dialog: updateStatuses.available.dialog,
      revealNotice: true,
    });
    await expect(model.launcherCheck()).resolves.toMatchObject({ outcome: "update_found" });
    expect(model.getSnapshot()).toMatchObject({ dismissed: false, checking: false, open: false });
  });

  it.each<[string, string, boolean]>([
    ["an update found", "update_found", true],
    ["up to date", "current", true],
    ["a failed check", "failed", false],
  ])("opens the status's dialog after a manual check: %s", async (_, outcome, open) => {
    const { service, model } = make();
    model.start();
    stop = () => model.stop();
    await settle();
    service.answers.CheckForUpdates = () => ({
      status: updateStatuses.available,
      outcome,
      dialog: { ...updateStatuses.available.dialog, open: true },
      revealNotice: outcome === "update_found",
    });
    await model.launcherCheck();
    expect(model.getSnapshot().open).toBe(open);
  });

  it("shows the dialog's check messages in the dialog", async () => {
    const { service, model, image } = make(updateStatuses.idle);
    model.start();
    stop = () => model.stop();
    await settle();
    service.answers.CheckForUpdates = () => {
      throw new Error("manifest: 500");
    };
    model.press("check");
    await settle();
    expect(image).toHaveBeenCalledWith("dialog");
    expect(model.getSnapshot().checkMessages).toEqual({
      place: "dialog",
      failures: [{ message: "Could not check for Launcher updates. Try again.", details: "manifest: 500" }],
      message: null,
    });
    expect(model.getSnapshot().checking).toBe(false);
  });

  it.each<[string, UpdateStatus, boolean]>([
    ["idle, channel changeable", updateStatuses.idle, false],
    ["downloading", updateStatuses.downloading, true],
    ["ready, channel fixed", updateStatuses.ready, false],
    ["updates off", { ...updateStatuses.downloading, enabled: false }, false],
  ])("is busy for the controls: %s", async (_, status, busy) => {
    const { model } = make(status);
    model.start();
    stop = () => model.stop();
    await settle();
    expect(model.getSnapshot().busy).toBe(busy);
  });
});
