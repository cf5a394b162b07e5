import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { alertTexts } from "../ui/alert";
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
