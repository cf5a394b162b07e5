import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { themeKey } from "./theme";
import { ThemeToggle } from "./theme-toggle";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("ThemeToggle", () => {
  let reports: unknown[];
  beforeEach(() => {
    reports = [];
    window.matchMedia = (() => ({ matches: false, addEventListener: () => undefined })) as unknown as typeof window.matchMedia;
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      reports.push([url, JSON.parse(String(init.body))]);
      return new Response(JSON.stringify({ ok: true, result: null }));
    });
    localStorage.clear();
    document.documentElement.className = "";
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  function render() {
    const host = document.createElement("div");
    document.body.append(host);
    act(() => createRoot(host).render(<ThemeToggle />));
    return host.querySelector("button")!;
  }

  it("labels the current and the next theme and stores each press", () => {
    localStorage.setItem(themeKey, "light");
    const button = render();
    expect(button.getAttribute("aria-label")).toBe("Theme: Light. Switch to Dark.");
    act(() => button.click());
    expect(button.getAttribute("aria-label")).toBe("Theme: Dark. Switch to Auto.");
    expect(localStorage.getItem(themeKey)).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    act(() => button.click());
    expect(button.title).toBe("Theme: Auto. Switch to Light.");
    expect(localStorage.getItem(themeKey)).toBeNull();
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });

  it("still changes the theme when it cannot be stored, and reports it", async () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota exceeded");
    });
    const button = render();
    act(() => button.click());
    act(() => button.click());
    expect(button.getAttribute("aria-label")).toBe("Theme: Dark. Switch to Auto.");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(reports).toContainEqual(["/rpc/LogService.Failed", ["remember-theme", "quota exceeded"]]);
  });
});
