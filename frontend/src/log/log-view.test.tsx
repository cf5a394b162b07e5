import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { Recent } from "../bridge/generated";
import { button, byRole, click, render, settle, type Rendered } from "../test/dom";
import { alertTexts } from "../ui/alert";
import { LogReads, logPath, recent } from "./fake-log";
import { LogModel, logIntervalMs } from "./log-model";
import { LogView, logTexts } from "./log-view";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// The view against the real bridge client, with the launcher's answers
// given by a stubbed fetch and the poll timer on fake time.
describe("LogView", () => {
  let reads: number;
  let answer: () => unknown;
  let host: HTMLDivElement;
  let root: Root;

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    reads = 0;
    answer = () => ({ ok: true, result: { text: "launcher: started", earlier: false, path: "/home/u/.wintrope/logs/launcher.log" } });
    vi.stubGlobal("fetch", async (url: string) => {
      if (url === "/rpc/LogService.Recent") reads++;
      return new Response(JSON.stringify(answer()));
    });
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

  it("reads the log at once and again every 3 seconds, and stops when it goes", async () => {
    act(() => root.render(<LogView />));
    expect(reads).toBe(1);
    act(() => vi.advanceTimersByTime(2999));
    expect(reads).toBe(1);
    act(() => vi.advanceTimersByTime(1));
    expect(reads).toBe(2);
    act(() => vi.advanceTimersByTime(3000));
    expect(reads).toBe(3);
    act(() => root.render(<></>));
    act(() => vi.advanceTimersByTime(30000));
    expect(reads).toBe(3);
  });

  it("shows the text and the file, and a failure with its details behind a toggle", async () => {
    act(() => root.render(<LogView />));
    await settle();
    expect(host.querySelector('[data-testid="log-text"]')?.textContent).toBe("launcher: started");
    expect(host.textContent).toContain("/home/u/.wintrope/logs/launcher.log");

    answer = () => ({ ok: false, message: "read-log: permission denied" });
    act(() => vi.advanceTimersByTime(3000));
    await settle();
    const alert = host.querySelector('[role="alert"]');
    expect(alert?.textContent).toContain(logTexts.failed);
    expect(alert?.textContent).not.toContain("permission denied");
    const toggle = alert?.querySelector("button");
    expect(toggle?.textContent).toBe(alertTexts.showDetails);
    act(() => toggle?.click());
    expect(alert?.textContent).toContain("read-log: permission denied");
    expect(toggle?.textContent).toBe(alertTexts.hideDetails);
    act(() => toggle?.click());
    expect(alert?.textContent).not.toContain("permission denied");
  });
});

// The view over reads that the test answers, with the box's layout made up:
// jsdom lays nothing out, so each line is 20 px high in a 100 px box.
describe("LogView's box", () => {
  let view: Rendered | undefined;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    vi.spyOn(Element.prototype, "clientHeight", "get").mockReturnValue(100);
    vi.spyOn(Element.prototype, "scrollHeight", "get").mockImplementation(function (this: Element) {
      return (this.textContent ?? "").split("\n").length * 20;
    });
  });
  afterEach(() => {
    view?.unmount();
    view = undefined;
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  const lines = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => `launcher: line ${from + i}`).join("\n");

  function mount() {
    const reads = new LogReads();
    const model = new LogModel(reads.read);
    view = render(<LogView model={model} />);
    const box = () => view!.host.querySelector<HTMLPreElement>('[data-testid="log-text"]');
    // Answers the next read, as the 3 s beat asks for it.
    let next = 0;
    const answer = async (r: Recent | Error) => {
      if (next > 0) act(() => vi.advanceTimersByTime(logIntervalMs));
      const read = reads.pending[next++]!;
      if (r instanceof Error) read.reject(r);
      else read.resolve(r);
      await settle();
    };
    const scrollTo = (top: number) => {
      const el = box()!;
      el.scrollTop = top;
      act(() => {
        el.dispatchEvent(new Event("scroll"));
      });
    };
    return { reads, box, answer, scrollTo };
  }

  it("shows … before the first answer, then the text, an empty log and a cut one", async () => {
    const t = mount();
    expect(t.box()?.textContent).toBe(logTexts.waiting);
    await t.answer(recent(""));
    expect(t.box()?.textContent).toBe(logTexts.empty);
    expect(view!.host.textContent).toContain(logPath);
    await t.answer(recent("launcher: started\nlauncher: status read", true));
    expect(t.box()?.textContent).toBe("…\nlauncher: started\nlauncher: status read");
    await t.answer(recent("launcher: started"));
    expect(t.box()?.textContent).toBe("launcher: started");
  });

  it("follows new lines at the bottom, stays put when scrolled up, and follows again within 16 px", async () => {
    const t = mount();
    await t.answer(recent(lines(1, 20)));
    // 20 lines of 20 px in a 100 px box: the end shows.
    expect(t.box()!.scrollTop).toBe(400);
    await t.answer(recent(lines(1, 30)));
    expect(t.box()!.scrollTop).toBe(600);

    t.scrollTo(200);
    await t.answer(recent(lines(1, 40)));
    expect(t.box()!.scrollTop).toBe(200);

    // 16 px above the end still counts as the end; 17 does not.
    t.scrollTo(800 - 100 - 17);
    await t.answer(recent(lines(1, 41)));
    expect(t.box()!.scrollTop).toBe(683);
    t.scrollTo(820 - 100 - 16);
    await t.answer(recent(lines(1, 42)));
    expect(t.box()!.scrollTop).toBe(840);
  });

  it("drops an older answer that arrives late", async () => {
    const t = mount();
    act(() => vi.advanceTimersByTime(logIntervalMs));
    const [first, second] = t.reads.pending;
    second!.resolve(recent("launcher: newer"));
    await settle();
    first!.resolve(recent("launcher: older"));
    await settle();
    expect(t.box()?.textContent).toBe("launcher: newer");
  });

  it("replaces the box with the failure until a read succeeds, and comes back at the end", async () => {
    const t = mount();
    await t.answer(recent(lines(1, 20)));
    await t.answer(new Error("read-log: open /home/u/.wintrope/logs/launcher.log: permission denied"));
    expect(t.box()).toBeNull();
    const alert = byRole("alert", undefined, view!.host)[0];
    expect(alert?.textContent).toContain(logTexts.failed);
    click(button(alertTexts.showDetails, alert));
    expect(alert?.textContent).toContain("permission denied");
    await t.answer(recent(lines(1, 20)));
    expect(byRole("alert", undefined, view!.host)).toHaveLength(0);
    expect(t.box()!.scrollTop).toBe(400);
  });
});
