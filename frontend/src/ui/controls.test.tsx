import { afterEach, describe, expect, it, onTestFinished, vi } from "vitest";

import { button, click, render, settle, type Rendered } from "../test/dom";
import { Alert } from "./alert";
import { Banner } from "./banner";
import { ConfirmDialog } from "./confirm-dialog";
import { LostContactBanner } from "./lost-contact-banner";
import { WintropeCard } from "./wintrope-card";

describe("shared controls", () => {
  let view: Rendered | undefined;
  afterEach(() => view?.unmount());

  it("confirmation: Cancel takes the focus first; confirm and cancel report back", async () => {
    const confirmed = vi.fn();
    const cancelled = vi.fn();
    view = render(
      <ConfirmDialog open title="Stop the app?" description="Any work in progress will stop." confirmLabel="Stop" destructive onConfirm={confirmed} onCancel={cancelled} />,
    );
    await settle();
    const dialog = document.querySelector("[role=alertdialog]")!;
    expect(dialog.textContent).toContain("Stop the app?");
    expect(document.activeElement).toBe(button("Cancel", dialog));
    click(button("Stop", dialog));
    expect(confirmed).toHaveBeenCalledTimes(1);
    click(button("Cancel", dialog));
    expect(cancelled).toHaveBeenCalledTimes(1);
  });

  it("alert: opened details come into view", async () => {
    // jsdom lays nothing out and has no scrolling of its own.
    const scrolled: Element[] = [];
    Element.prototype.scrollIntoView = function (this: Element) {
      scrolled.push(this);
    };
    onTestFinished(() => {
      delete (Element.prototype as Partial<Element>).scrollIntoView;
    });
    view = render(<Alert tone="error" message="Could not check your server. Try again." details="dial tcp: connection refused" />);
    click(button("Details"));
    await vi.waitFor(() => expect(scrolled.some((el) => el.textContent?.includes("dial tcp: connection refused"))).toBe(true));
  });

  it("card: a starting state disables the primary button and shows a spinner", () => {
    const pressed = vi.fn();
    view = render(<WintropeCard state="starting" version="1.4.0" place="On this computer" primary={{ label: "Open Wintrope", onClick: pressed }} />);
    expect(view.host.textContent).toContain("Starting…");
    expect(view.host.textContent).toContain("On this computer");
    const primary = button("Open Wintrope");
    expect(primary.disabled).toBe(true);
    expect(primary.querySelector(".animate-spin")).not.toBeNull();
    view.rerender(<WintropeCard state="running" place="On this computer" primary={{ label: "Open Wintrope", onClick: pressed }} />);
    click(button("Open Wintrope"));
    expect(pressed).toHaveBeenCalledTimes(1);
    expect(view.host.textContent).toContain("Running");
  });

  it("banner: the title part opens, the dismiss button is named as the caller says or Dismiss", () => {
    const opened = vi.fn();
    const dismissed = vi.fn();
    view = render(<Banner tone="info" title="Launcher update" detail="Version 2 is ready." onOpen={opened} onDismiss={dismissed} />);
    click(button("Launcher updateVersion 2 is ready."));
    click(button("Dismiss"));
    expect([opened.mock.calls.length, dismissed.mock.calls.length]).toEqual([1, 1]);
    view.rerender(<Banner tone="warning" title="Server unconfirmed" onDismiss={dismissed} dismissLabel="Dismiss update notice" />);
    expect(button("Dismiss update notice")).toBeTruthy();
    expect(view.host.querySelectorAll("button")).toHaveLength(1);
  });

  it("lost contact: a danger alert naming what failed", () => {
    view = render(<LostContactBanner subject="server" />);
    const alert = view.host.querySelector("[role=alert]")!;
    expect(alert.textContent).toBe("Could not refresh your server’s progress.Reconnecting to Launcher…");
  });
});
