import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { render, type Rendered } from "../test/dom";
import { HelpTip } from "./help-tip";

describe("HelpTip", () => {
  let view: Rendered | undefined;
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    view?.unmount();
    vi.useRealTimers();
  });

  const tip = () => document.body.textContent?.includes("The port sshd listens on.");
  const fire = (el: Element, type: string) =>
    act(() => {
      el.dispatchEvent(new MouseEvent(type, { bubbles: type !== "mouseenter" && type !== "mouseleave" }));
    });

  it("opens 120 ms after the pointer enters and closes 150 ms after it leaves", async () => {
    view = render(<HelpTip label="Port">The port sshd listens on.</HelpTip>);
    const trigger = view.host.querySelector("button")!;
    expect(trigger.getAttribute("aria-label")).toBe("What is Port?");
    fire(trigger, "pointerenter");
    fire(trigger, "mouseenter");
    fire(trigger, "mousemove");
    await act(() => vi.advanceTimersByTimeAsync(119));
    expect(tip()).toBe(false);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(tip()).toBe(true);
    fire(trigger, "pointerleave");
    fire(trigger, "mouseleave");
    await act(() => vi.advanceTimersByTimeAsync(149));
    expect(tip()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(tip()).toBe(false);
  });

  it("opens on a press, as on devices without hover", async () => {
    view = render(<HelpTip label={<b>Port</b>}>The port sshd listens on.</HelpTip>);
    const trigger = view.host.querySelector("button")!;
    expect(trigger.getAttribute("aria-label")).toBe("About this field");
    act(() => trigger.click());
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(tip()).toBe(true);
  });
});
