import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import type { UpdateStatus } from "../bridge/generated";
import { button, byRole, click, render, settle, type Rendered } from "../test/dom";
import { FakeUpdates, updateStatuses } from "./fake-updates";
import { UpdateModel } from "./model";
import { LauncherUpdateDialog, launcherUpdateTexts } from "./update-dialog";
import { LauncherUpdateNotice, updateNoticeTexts } from "./update-notice";

async function mount(status: UpdateStatus, localBusy = false) {
  const service = new FakeUpdates();
  service.answers.GetStatus = () => status;
  const model = new UpdateModel({ service, checkImage: vi.fn(), onFocus: () => () => undefined });
  model.start();
  const view = render(
    <>
      <LauncherUpdateNotice model={model} />
      <LauncherUpdateDialog model={model} localBusy={localBusy} />
    </>,
  );
  await settle();
  return { service, model, view };
}

const dialog = () => byRole("dialog")[0];

describe("LauncherUpdateDialog and notice", () => {
  let view: Rendered | undefined;
  let model: UpdateModel | undefined;
  afterEach(() => {
    model?.stop();
    view?.unmount();
  });

  it("opens from the notice and shows the release with its notes and actions", async () => {
    const m = await mount(updateStatuses.available);
    ({ view, model } = m);
    expect(dialog()).toBeUndefined();
    const notice = byRole("region", updateNoticeTexts.label)[0];
    expect(notice?.textContent).toContain("Wintrope Launcher 1.3.0 is available");
    click(button(updateNoticeTexts.view));
    await settle();
    const d = dialog();
    expect(d?.textContent).toContain("What’s new in Wintrope Launcher 1.3.0");
    expect(d?.textContent).toContain(`Review this Launcher release, then update when you’re ready.${launcherUpdateTexts.keepsRunning}`);
    expect(d?.querySelector(".changelog table td")?.textContent).toBe("1");
    // Secondary first, then primary.
    expect(byRole("button", undefined, d!).map((b) => b.textContent)).toEqual(["Cancel", "Update"]);
    click(button("Update", d));
    await settle();
    expect(m.service.callsOf("DownloadUpdate")).toHaveLength(1);
  });

  it("shows download progress with its percentage and bar", async () => {
    ({ view, model } = await mount(updateStatuses.downloading));
    act(() => model!.openDialog());
    await settle();
    const d = dialog()!;
    expect(d.textContent).toContain("Downloading the Launcher release…");
    expect(d.textContent).toContain("40%");
    const bar = byRole("progressbar", launcherUpdateTexts.progress, d)[0];
    expect(bar?.getAttribute("aria-valuenow")).toBe("40");
  });

  it("keeps the restart disabled while the local deployment is busy", async () => {
    ({ view, model } = await mount(updateStatuses.ready, true));
    act(() => model!.openDialog());
    await settle();
    expect(button("Restart to update", dialog()).disabled).toBe(true);
    expect(button("Later", dialog()).disabled).toBe(false);
    view.rerender(<LauncherUpdateDialog model={model} localBusy={false} />);
    expect(button("Restart to update", dialog()).disabled).toBe(false);
  });

  it("cannot be dismissed while the launcher restarts", async () => {
    ({ view, model } = await mount(updateStatuses.restarting));
    act(() => model!.openDialog());
    await settle();
    expect(button("Close", dialog()).disabled).toBe(true);
    act(() => {
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    await settle();
    expect(dialog()).toBeDefined();
    expect(model.getSnapshot().open).toBe(true);
  });

  it("shows no notice for a blank title, and none once dismissed", async () => {
    ({ view, model } = await mount({ ...updateStatuses.available, notice: { title: "  ", message: "x" } }));
    expect(byRole("region", updateNoticeTexts.label)).toHaveLength(0);
    view.unmount();
    model.stop();
    ({ view, model } = await mount(updateStatuses.available));
    click(button(updateNoticeTexts.dismiss));
    await settle();
    expect(byRole("region", updateNoticeTexts.label)).toHaveLength(0);
  });

  it("keeps a failed download's failure in the open dialog", async () => {
    const m = await mount({
      ...updateStatuses.available,
      failure: "Wintrope Launcher could not verify the update. Your current app is unchanged.",
    });
    ({ view, model } = m);
    m.service.answers.DownloadUpdate = () => {
      throw new Error("digest mismatch");
    };
    act(() => void model!.download());
    await settle();
    const alerts = byRole("alert", undefined, dialog());
    expect(alerts.map((a) => a.textContent)).toEqual(["Could not download the Launcher update. Try again.Details"]);
    expect(model.getSnapshot().open).toBe(true);
  });
});
