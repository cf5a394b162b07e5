import { afterEach, describe, expect, it, vi } from "vitest";

import { button, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { SupportReportControl, supportReportTexts as texts } from "./support-report";

// Collection goes through the screen's call; the clipboard and the reports
// through the launcher, stubbed here.
describe("SupportReportControl", () => {
  let view: Rendered | undefined;
  afterEach(() => {
    view?.unmount();
    vi.unstubAllGlobals();
  });

  const alerts = () => Array.from(view!.host.querySelectorAll("[role=alert], [role=status]"), (a) => a.querySelector("p")?.textContent);
  const reports = (calls: [string, unknown[]][]) => calls.filter(([n]) => n === "LogService.Failed").map(([, a]) => a);

  it("collects once at a time, copies, says so and asks the screen to refresh", async () => {
    const calls = stubLauncher();
    let finish: (report: string) => void = () => undefined;
    const collect = vi.fn(() => new Promise<string>((r) => (finish = r)));
    const collected = vi.fn();
    view = render(<SupportReportControl collect={collect} onCollected={collected} />);
    click(button(texts.copy));
    const busy = button(texts.collecting);
    expect(busy.disabled).toBe(true);
    click(busy);
    expect(collect).toHaveBeenCalledTimes(1);
    finish("report text");
    await settle();
    expect(calls).toContainEqual(["Shell.SetClipboardText", ["report text"]]);
    expect(button(texts.copied).disabled).toBe(false);
    expect(alerts()).toEqual([texts.done]);
    expect(collected).toHaveBeenCalledTimes(1);
    expect(reports(calls)).toEqual([]);
  });

  it("reads Copy for support in its large form", () => {
    view = render(<SupportReportControl large collect={async () => ""} />);
    expect(button(texts.copyLarge)).toBeTruthy();
  });

  it("shows a failed collection with its error and reports it", async () => {
    const calls = stubLauncher();
    const collected = vi.fn();
    view = render(<SupportReportControl collect={() => Promise.reject(new Error("launcher gone"))} onCollected={collected} />);
    click(button(texts.copy));
    await settle();
    expect(alerts()).toEqual([texts.collectFailed]);
    click(button("Details"));
    expect(view.host.querySelector("pre")?.textContent).toBe("launcher gone");
    expect(button("Hide details")).toBeTruthy();
    expect(reports(calls)).toEqual([["collect-support-report", "launcher gone"]]);
    expect(collected).not.toHaveBeenCalled();
    expect(calls.some(([n]) => n === "Shell.SetClipboardText")).toBe(false);
    expect(button(texts.copy).disabled).toBe(false);
  });

  it("puts the report in a selectable box when the clipboard fails, reported twice", async () => {
    const calls = stubLauncher((name) => {
      if (name === "Shell.SetClipboardText") throw new Error("no clipboard");
    });
    const collected = vi.fn();
    view = render(<SupportReportControl collect={async () => "line one\nline two"} onCollected={collected} />);
    click(button(texts.copy));
    await settle();
    expect(alerts()).toEqual([texts.copyFailed]);
    const box = view.host.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${texts.reportLabel}"]`)!;
    expect(box.readOnly).toBe(true);
    expect(box.value).toBe("line one\nline two");
    box.focus();
    expect([box.selectionStart, box.selectionEnd]).toEqual([0, box.value.length]);
    expect(reports(calls)).toEqual([
      ["copy", "no clipboard"],
      ["copy-support-report", "no clipboard"],
    ]);
    expect(collected).toHaveBeenCalledTimes(1);
  });
});
