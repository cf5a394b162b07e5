import themeScript from "../../public/theme.js?raw";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { applyTheme, nextTheme, readTheme, storeTheme, themeKey } from "./theme";

// A controllable system preference.
let prefersDark = false;
const changeListeners: (() => void)[] = [];
function stubMatchMedia() {
  window.matchMedia = ((query: string) => ({
    get matches() {
      return query.includes("dark") && prefersDark;
    },
    media: query,
    addEventListener: (_type: string, fn: () => void) => changeListeners.push(fn),
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
}


const runThemeScript = () => new Function(themeScript)();
const isDark = () => document.documentElement.classList.contains("dark");

describe("theme", () => {
  beforeEach(() => {
    prefersDark = false;
    changeListeners.length = 0;
    stubMatchMedia();
    localStorage.clear();
    document.documentElement.className = "";
  });
  afterEach(() => localStorage.clear());

  it("cycles auto, light, dark and back, removing the key for auto", () => {
    expect(nextTheme("auto")).toBe("light");
    expect(nextTheme("light")).toBe("dark");
    expect(nextTheme("dark")).toBe("auto");
    storeTheme("dark");
    expect(localStorage.getItem(themeKey)).toBe("dark");
    expect(readTheme()).toBe("dark");
    storeTheme("auto");
    expect(localStorage.getItem(themeKey)).toBeNull();
    localStorage.setItem(themeKey, "purple");
    expect(readTheme()).toBe("auto");
  });

  it("applies the stored choice before the first paint, over the system's", () => {
    localStorage.setItem(themeKey, "dark");
    runThemeScript();
    expect(isDark()).toBe(true);
    localStorage.setItem(themeKey, "anything");
    prefersDark = true;
    runThemeScript();
    expect(isDark()).toBe(false);
  });

  it("follows the system without a choice, also when the preference or the storage changes", () => {
    localStorage.setItem(themeKey, "light");
    prefersDark = true;
    runThemeScript();
    expect(isDark()).toBe(false);
    // Another page removes the choice.
    localStorage.removeItem(themeKey);
    window.dispatchEvent(new StorageEvent("storage", { key: themeKey }));
    expect(isDark()).toBe(true);
    prefersDark = false;
    for (const fn of changeListeners) fn();
    expect(isDark()).toBe(false);
  });

  it("applies a choice at once, auto by the system's preference now", () => {
    applyTheme("dark");
    expect(isDark()).toBe(true);
    prefersDark = false;
    applyTheme("auto");
    expect(isDark()).toBe(false);
    prefersDark = true;
    applyTheme("auto");
    expect(isDark()).toBe(true);
  });
});
