import { afterEach, describe, expect, it, vi } from "vitest";

import { copyText } from "./clipboard";
import { openLink } from "./links";

const flush = () => new Promise((r) => setTimeout(r, 0));

function stubLauncher(fail: Set<string>) {
  const calls: [string, unknown][] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const args = JSON.parse(String(init.body)) as unknown;
    calls.push([url, args]);
    if (fail.has(url)) return new Response(JSON.stringify({ ok: false, message: "no browser", cause: null }));
    return new Response(JSON.stringify({ ok: true, result: null }));
  });
  return calls;
}

describe("links and the clipboard", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it("opens web addresses in any letter case and nothing else", async () => {
    const calls = stubLauncher(new Set());
    await openLink("HTTPS://example.com/a");
    await openLink("mailto:someone@example.com");
    await openLink("file:///etc/passwd");
    await openLink("javascript:alert(1)");
    expect(calls).toEqual([["/rpc/Shell.OpenURL", ["HTTPS://example.com/a"]]]);
  });

  it("reports a failed open and falls back to a window without an opener", async () => {
    const calls = stubLauncher(new Set(["/rpc/Shell.OpenURL"]));
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await openLink("https://example.com/");
    await flush();
    expect(open).toHaveBeenCalledWith("https://example.com/", "_blank", "noopener,noreferrer");
    expect(calls).toContainEqual(["/rpc/LogService.Failed", ["open-link", "no browser"]]);
  });

  it("reports a failed copy and passes it on", async () => {
    const calls = stubLauncher(new Set(["/rpc/Shell.SetClipboardText"]));
    await expect(copyText("report")).rejects.toThrow("no browser");
    await flush();
    expect(calls).toContainEqual(["/rpc/LogService.Failed", ["copy", "no browser"]]);
  });
});
