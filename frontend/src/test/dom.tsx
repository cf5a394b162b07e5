// Rendering into the test document, for tests of controls and screens.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface Rendered {
  host: HTMLDivElement;
  root: Root;
  rerender(node: ReactNode): void;
  unmount(): void;
}

export function render(node: ReactNode): Rendered {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  act(() => root.render(node));
  return {
    host,
    root,
    rerender: (next) => act(() => root.render(next)),
    unmount: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}

// Lets pending promises and the renders they cause finish.
export async function settle(): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 5; i++) await new Promise<void>((r) => setTimeout(r, 0));
  });
}

// The elements of a role in the document, by their text or accessible name.
export function byRole(role: string, name?: string | RegExp, within: ParentNode = document): HTMLElement[] {
  const implicit: Record<string, string> = {
    button: "button, [role=button]",
    textbox: "input:not([type]), input[type=text], textarea, [role=textbox]",
    alert: "[role=alert]",
    status: "[role=status]",
    tab: "[role=tab]",
    tablist: "[role=tablist]",
    dialog: "[role=dialog], [role=alertdialog]",
    menuitem: "[role=menuitem]",
    radio: "input[type=radio], [role=radio]",
  };
  const all = Array.from(within.querySelectorAll<HTMLElement>(implicit[role] ?? `[role=${role}]`));
  if (name === undefined) return all;
  return all.filter((el) => {
    const n = (el.getAttribute("aria-label") ?? el.textContent ?? "").trim();
    return typeof name === "string" ? n === name : name.test(n);
  });
}

export function button(name: string | RegExp, within?: ParentNode): HTMLButtonElement {
  const found = byRole("button", name, within);
  if (found.length !== 1) throw new Error(`expected one button ${String(name)}, found ${found.length}`);
  return found[0] as HTMLButtonElement;
}

export function click(el: HTMLElement): void {
  act(() => el.click());
}

// Types into an input the way React sees a user's typing.
export function type(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  act(() => {
    setter?.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// The launcher's answers for the page's calls: fn gets the call's name
// ("Service.Method") and arguments and returns the result or throws the
// error the launcher sends. Every call is recorded.
export function stubLauncher(fn: (name: string, args: unknown[]) => unknown = () => null) {
  const calls: [string, unknown[]][] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const name = url.replace(/^\/rpc\//, "");
    const args = init.body ? (JSON.parse(String(init.body)) as unknown[]) : [];
    calls.push([name, args]);
    try {
      const result = await fn(name, args);
      return new Response(JSON.stringify({ ok: true, result: result ?? null }));
    } catch (err) {
      const e = err as Error;
      return new Response(JSON.stringify({ ok: false, message: e.message, cause: e.cause ?? null }));
    }
  });
  return calls;
}
