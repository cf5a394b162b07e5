import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { call, CancelledError } from "./client";

interface Sent {
  url: string;
  init: RequestInit;
}

function jsonResponse(body: unknown, status = 200): Response {
  return new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });
}

describe("call", () => {
  let sent: Sent[];
  beforeEach(() => {
    sent = [];
    window.__wintropeBridge = undefined;
  });
  afterEach(() => vi.unstubAllGlobals());

  it("posts the arguments in order with a call id and returns the result", async () => {
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push({ url, init });
      return jsonResponse({ ok: true, result: { text: "hi" } });
    });
    window.__wintropeBridge = { token: "secret" };
    await expect(call("LogService.Failed", ["copy", "denied"])).resolves.toEqual({ text: "hi" });
    expect(sent).toHaveLength(1);
    const [only] = sent;
    expect(only?.url).toBe("/rpc/LogService.Failed");
    expect(only?.init.body).toBe('["copy","denied"]');
    const headers = only?.init.headers as Record<string, string>;
    expect(headers["X-Call-Id"]).toMatch(/^[0-9a-f]{32}$/);
    expect(headers["X-Wintrope-Bridge"]).toBe("secret");
  });

  it("rejects with the launcher's message and the error form as cause", async () => {
    const cause = { errors: [{ field: "token", message: "Enter a token." }] };
    vi.stubGlobal("fetch", async () => jsonResponse({ ok: false, message: "check: Enter a token.", cause }));
    const err = await call("Demo.Invalid", []).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe("check: Enter a token.");
    expect((err as Error).cause).toEqual(cause);
  });

  it("rejects unknown methods and answers that are not the protocol's", async () => {
    vi.stubGlobal("fetch", async () => jsonResponse({ ok: false, message: 'no bound method "Nope.X"', cause: null }, 404));
    const unknown = (await call("Nope.X", []).catch((e: unknown) => e)) as Error;
    expect(unknown.message).toBe('no bound method "Nope.X"');
    expect(unknown.cause).toBeUndefined();
    vi.stubGlobal("fetch", async () => new Response("wrong host\n", { status: 421 }));
    await expect(call("A.B", [])).rejects.toThrow("Launcher answered A.B with HTTP 421.");
    vi.stubGlobal("fetch", async () => Promise.reject(new TypeError("Failed to fetch")));
    await expect(call("A.B", [])).rejects.toThrow("Could not reach Launcher: Failed to fetch");
  });

  it("cancels by aborting the request and posting the call id to /cancel", async () => {
    let callId = "";
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      sent.push({ url, init });
      if (url === "/cancel") return Promise.resolve(new Response(null, { status: 204 }));
      callId = (init.headers as Record<string, string>)["X-Call-Id"] ?? "";
      return new Promise((_resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    });
    const c = call("Demo.Sleep", [20000]);
    c.cancel();
    c.cancel();
    await expect(c).rejects.toBeInstanceOf(CancelledError);
    expect(sent.map((s) => s.url)).toEqual(["/rpc/Demo.Sleep", "/cancel"]);
    expect(sent[1]?.init.body).toBe(callId);
  });

  it("does not cancel a call that has answered", async () => {
    vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
      sent.push({ url, init });
      return jsonResponse({ ok: true, result: 1 });
    });
    const c = call("A.B", []);
    await c;
    c.cancel();
    expect(sent.map((s) => s.url)).toEqual(["/rpc/A.B"]);
  });
});
