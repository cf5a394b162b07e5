// The theme choice: kept under one local-storage key; absent means follow
// the system. public/theme.js applies the same rule before the first paint.

export const themeKey = "wintrope-launcher-theme";

export type ThemeChoice = "auto" | "light" | "dark";

export const themeNames: Record<ThemeChoice, string> = { auto: "Auto", light: "Light", dark: "Dark" };

export function nextTheme(choice: ThemeChoice): ThemeChoice {
  return choice === "auto" ? "light" : choice === "light" ? "dark" : "auto";
}

// "light" or "dark" as stored, anything else "auto". Throws when the storage
// cannot be read.
export function readTheme(storage: Storage = window.localStorage): ThemeChoice {
  const v = storage.getItem(themeKey);
  return v === "light" || v === "dark" ? v : "auto";
}

// Throws when the storage cannot be written.
export function storeTheme(choice: ThemeChoice, storage: Storage = window.localStorage): void {
  if (choice === "auto") storage.removeItem(themeKey);
  else storage.setItem(themeKey, choice);
}

export function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-color-scheme: dark)").matches;
}

export function applyTheme(choice: ThemeChoice): void {
  const dark = choice === "auto" ? systemPrefersDark() : choice === "dark";
  document.documentElement.classList.toggle("dark", dark);
}
