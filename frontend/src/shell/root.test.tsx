import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";

import { button, byRole, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { chooserTexts } from "./chooser";
import { footerTexts } from "./footer";
import type { FrameImageUpdate, FrameStatus, LocalFrameModel, LocalFrameSnapshot } from "./local-frame";
import { Root, rootTexts } from "./root";
import type { ServerListModel, ServerListSnapshot } from "./server-list";
import { readShownDeployment, rememberShownDeployment, shownDeploymentKey } from "./shown-deployment";
import { updateCheckTexts } from "./update-check";
import { FakeUpdates, updateStatuses } from "../updates/fake-updates";
import { UpdateModel } from "../updates/model";
import { updateNoticeTexts } from "../updates/update-notice";

const freshStatus: FrameStatus = {
  installed: null,
  prepared: null,
  imageID: "",
  canApply: false,
  containerState: "absent",
  launcherVersion: "2.3.4",
};
const installedStatus: FrameStatus = { ...freshStatus, installed: { channel: "latest" }, imageID: "sha256:1", containerState: "running" };

// A local model whose snapshot the test sets.
class FakeLocal implements LocalFrameModel {
  snapshot: LocalFrameSnapshot = { status: null, unreachable: false, busy: false };
  check: (place: string) => Promise<FrameImageUpdate> = async () => ({ available: false });
  checks: string[] = [];
  private listeners = new Set<() => void>();
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  getSnapshot = () => this.snapshot;
  checkImageUpdate = (place: "footer" | "dialog") => {
    this.checks.push(place);
    return this.check(place);
  };
  set(change: Partial<LocalFrameSnapshot>) {
    this.snapshot = { ...this.snapshot, ...change };
    act(() => {
      for (const fn of this.listeners) fn();
    });
  }
}

function serverList(snapshot: ServerListSnapshot): ServerListModel {
  return { subscribe: () => () => undefined, getSnapshot: () => snapshot };
}

const reports = (calls: [string, unknown[]][]) => calls.filter(([n]) => n === "LogService.Failed").map(([, a]) => a);

describe("Root", () => {
  let view: Rendered | undefined;
  let local: FakeLocal;
  let calls: [string, unknown[]][];
  let backs: (() => void)[];

  beforeEach(() => {
    window.matchMedia = (() => ({ matches: false, addEventListener: () => undefined })) as unknown as typeof window.matchMedia;
    localStorage.clear();
    calls = stubLauncher();
    local = new FakeLocal();
    backs = [];
  });
  afterEach(() => {
    view?.unmount();
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  const page = ({ onBack }: { onBack?: () => void }) => {
    if (onBack) backs.push(onBack);
    return <p data-testid="local-page">local page{onBack ? " with back" : ""}</p>;
  };
  const text = () => view!.host.textContent ?? "";
  const shown = (area: string) => {
    const el = view!.host.querySelector<HTMLElement>(`[data-area=${area}]`);
    return el ? !el.hidden : false;
  };

  it("checks setup first, then offers the chooser on a fresh computer and goes on to the chosen view", () => {
    view = render(<Root local={local} renderLocalPage={page} renderServerView={() => <p>server wizard</p>} />);
    expect(text()).toContain(rootTexts.checking);
    expect(text()).not.toContain(footerTexts.check);
    local.set({ status: freshStatus });
    expect(text()).toContain(chooserTexts.title);
    expect(text()).toContain(`${footerTexts.launcher} 2.3.4`);
    // "On your own server", then Continue: the wizard without tabs, stored.
    click(view.host.querySelector<HTMLInputElement>("input[value=server]")!);
    click(button(chooserTexts.continue));
    expect(localStorage.getItem(shownDeploymentKey)).toBe("server");
    expect(text()).toContain("server wizard");
    expect(shown("computer")).toBe(false);
    expect(byRole("tablist")).toHaveLength(0);
  });

  it("offers only this computer while no server view exists, and Back returns to the chooser", () => {
    local.set({ status: freshStatus });
    view = render(<Root local={local} renderLocalPage={page} />);
    expect(view.host.querySelector("input[value=server]")).toBeNull();
    click(button(chooserTexts.continue));
    expect(localStorage.getItem(shownDeploymentKey)).toBe("computer");
    expect(text()).toContain("local page with back");
    act(() => backs.at(-1)?.());
    expect(text()).toContain(chooserTexts.title);
    // Busy on the setup screen: no Back.
    local.set({ busy: true });
    click(button(chooserTexts.continue));
    expect(text()).toContain("local page");
    expect(text()).not.toContain("with back");
  });

  it.each([
    ["a fresh computer", freshStatus, chooserTexts.title, 0, null],
    ["this computer set up", installedStatus, "local page", 1, "computer"],
  ])("leaving the server wizard with %s shows %j", (_what, status, shows, advancedOpened, stored) => {
    local.set({ status });
    let leave: (() => void) | undefined;
    let opened = 0;
    view = render(
      <Root
        local={local}
        renderLocalPage={page}
        servers={serverList({ read: true, exists: true })}
        openLocalAdvanced={() => opened++}
        renderServerView={(hooks) => {
          leave = hooks.onLeave;
          return <p>server wizard</p>;
        }}
      />,
    );
    localStorage.clear();
    act(() => leave?.());
    expect(text()).toContain(shows);
    expect(opened).toBe(advancedOpened);
    expect(localStorage.getItem(shownDeploymentKey)).toBe(stored);
  });

  it("shows the remembered Cloud tab at start when both are set up, keeping this computer mounted", () => {
    localStorage.setItem(shownDeploymentKey, "server");
    local.set({ status: installedStatus });
    view = render(<Root local={local} renderLocalPage={page} servers={serverList({ read: true, exists: true })} renderServerView={() => <p>server page</p>} />);
    const tabs = byRole("tab");
    expect(tabs.map((t) => [t.textContent, t.getAttribute("aria-selected")])).toEqual([
      ["This computer", "false"],
      ["Cloud", "true"],
    ]);
    expect(byRole("tablist")[0]?.getAttribute("aria-label")).toBe("Where Wintrope runs");
    expect(shown("server")).toBe(true);
    expect(shown("computer")).toBe(false);
    expect(view.host.querySelector("[data-testid=local-page]")).not.toBeNull();
    click(tabs[0]!);
    expect(localStorage.getItem(shownDeploymentKey)).toBe("computer");
    expect(shown("computer")).toBe(true);
    expect(shown("server")).toBe(false);
  });

  it("shows the lost contact banner while the local status is unreachable", () => {
    local.set({ status: installedStatus, unreachable: true });
    view = render(<Root local={local} renderLocalPage={page} />);
    expect(byRole("alert").map((a) => a.textContent)).toEqual(["Could not refresh Wintrope’s status.Reconnecting to Launcher…"]);
    local.set({ unreachable: false });
    expect(byRole("alert")).toHaveLength(0);
  });

  it("shows this computer's Advanced page over the main page, offering a server only while none exists", () => {
    const offers: boolean[] = [];
    const advanced = ({ onAddServer }: { onAddServer?: () => void }) => {
      offers.push(onAddServer !== undefined);
      return (
        <button type="button" onClick={onAddServer}>
          advanced page
        </button>
      );
    };
    local.set({ status: installedStatus, advancedOpen: true });
    const footerButton = <button type="button">Advanced</button>;
    view = render(<Root local={local} renderLocalPage={page} renderLocalAdvanced={advanced} localAdvancedButton={footerButton} />);
    expect(text()).toContain("advanced page");
    expect(text()).not.toContain(footerTexts.check);
    expect(offers.at(-1)).toBe(false);
    view.unmount();

    view = render(
      <Root
        local={local}
        renderLocalPage={page}
        renderLocalAdvanced={advanced}
        servers={serverList({ read: true, exists: true })}
        renderServerView={() => <p>server page</p>}
      />,
    );
    expect(offers.at(-1)).toBe(false);
    view.unmount();

    view = render(
      <Root local={local} renderLocalPage={page} renderLocalAdvanced={advanced} renderServerView={() => <p>server page</p>} />,
    );
    expect(offers.at(-1)).toBe(true);
    click(button("advanced page"));
    expect(localStorage.getItem(shownDeploymentKey)).toBe("server");
    expect(shown("server")).toBe(true);

    // Closed again: the main page with the footer's Advanced button.
    view.unmount();
    local.set({ advancedOpen: false });
    view = render(<Root local={local} renderLocalPage={page} renderLocalAdvanced={advanced} localAdvancedButton={footerButton} />);
    expect(view.host.querySelector("[data-testid=local-page]")).not.toBeNull();
    expect(button("Advanced")).toBeTruthy();
  });

  it("still applies a choice that cannot be stored, and reads a failing storage as this computer", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage unavailable");
    });
    local.set({ status: installedStatus });
    view = render(<Root local={local} renderLocalPage={page} servers={serverList({ read: true, exists: true })} renderServerView={() => <p>server page</p>} />);
    expect(byRole("tab").find((t) => t.getAttribute("aria-selected") === "true")?.textContent).toBe("This computer");
    click(byRole("tab", "Cloud")[0]!);
    expect(shown("server")).toBe(true);
    await settle();
    expect(reports(calls)).toContainEqual(["read-shown-deployment", "storage unavailable"]);
    expect(reports(calls)).toContainEqual(["remember-shown-deployment", "quota exceeded"]);
  });
});

describe("the shown-deployment key", () => {
  beforeEach(() => localStorage.clear());
  it.each([
    ["server", "server"],
    ["computer", "computer"],
    ["Server", "computer"],
    ["", "computer"],
  ])("reads %j as %s", (stored, want) => {
    localStorage.setItem(shownDeploymentKey, stored);
    expect(readShownDeployment()).toBe(want);
  });
  it("reads nothing stored as this computer and stores a choice", () => {
    expect(readShownDeployment()).toBe("computer");
    rememberShownDeployment("server");
    expect(localStorage.getItem(shownDeploymentKey)).toBe("server");
  });
});

describe("the footer's check for updates", () => {
  let view: Rendered | undefined;
  let local: FakeLocal;
  beforeEach(() => {
    window.matchMedia = (() => ({ matches: false, addEventListener: () => undefined })) as unknown as typeof window.matchMedia;
    stubLauncher();
    local = new FakeLocal();
    local.set({ status: installedStatus });
  });
  afterEach(() => {
    view?.unmount();
    vi.unstubAllGlobals();
  });

  const messages = () => byRole("alert").concat(byRole("status")).map((a) => a.querySelector("p")?.textContent);

  it.each<[string, () => Promise<FrameImageUpdate>, (string | undefined)[]]>([
    ["up to date", async () => ({ release: { version: "1.4.0" }, available: false }), [updateCheckTexts.imageCurrent]],
    ["a newer image", async () => ({ release: { version: "1.5.0" }, available: true }), []],
    ["nothing installed to compare", async () => ({ release: null, available: false }), []],
    ["a failed check", () => Promise.reject(new Error("registry down")), [updateCheckTexts.imageFailed]],
    [
      "a failure with field errors",
      () => Promise.reject(new Error("x", { cause: { errors: [{ message: "Docker is not ready." }] } })),
      ["Docker is not ready."],
    ],
  ])("%s", async (_what, check, want) => {
    local.check = check;
    view = render(<Root local={local} renderLocalPage={() => <p>home</p>} />);
    const checkButton = button(footerTexts.check);
    click(checkButton);
    expect(button(footerTexts.checking).disabled).toBe(true);
    await settle();
    expect(local.checks).toEqual(["footer"]);
    expect(messages()).toEqual(want);
    expect(button(footerTexts.check).disabled).toBe(false);
  });

  it("is disabled while the local deployment is busy", () => {
    local.set({ busy: true });
    view = render(<Root local={local} renderLocalPage={() => <p>home</p>} />);
    expect(button(footerTexts.check).disabled).toBe(true);
  });

  it("shows the notice below the page, runs the launcher's half of the footer's check, and opens the dialog", async () => {
    const service = new FakeUpdates();
    service.answers.GetStatus = () => updateStatuses.available;
    service.answers.CheckForUpdates = () => ({ status: updateStatuses.idle, outcome: "current", dialog: updateStatuses.idle.dialog, revealNotice: false });
    local.check = async () => ({ release: { version: "1.4.0" }, available: false });
    const model = new UpdateModel({ service, checkImage: (place) => local.checkImageUpdate(place), onFocus: () => () => undefined });
    model.start();
    onTestFinished(() => model.stop());
    view = render(<Root local={local} renderLocalPage={() => <p>home</p>} updates={model} bottom={<p data-testid="banner">a banner</p>} />);
    await settle();
    const notice = byRole("region", updateNoticeTexts.label)[0];
    expect(notice?.textContent).toContain("Wintrope Launcher 1.3.0 is available");
    // The notice sits after the page's area, at the bottom of the frame,
    // before the banners there, which would push it out of the capped area.
    expect(notice!.compareDocumentPosition(view.host.querySelector("[data-area=computer]")!) & Node.DOCUMENT_POSITION_PRECEDING).toBeTruthy();
    expect(notice!.compareDocumentPosition(view.host.querySelector("[data-testid=banner]")!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();

    click(button(updateNoticeTexts.view));
    await settle();
    expect(byRole("dialog")[0]?.textContent).toContain("What’s new in Wintrope Launcher 1.3.0");
    click(button("Cancel"));
    await settle();
    expect(model.getSnapshot().open).toBe(false);

    service.answers.GetStatus = () => updateStatuses.idle;
    click(button(footerTexts.check));
    await settle();
    expect(service.callsOf("CheckForUpdates")).toHaveLength(1);
    expect(byRole("status").map((s) => s.textContent)).toContain(updateCheckTexts.bothCurrent);
  });
});
