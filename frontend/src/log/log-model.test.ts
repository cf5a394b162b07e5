import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { LogReads, recent } from "./fake-log";
import { LogModel, logIntervalMs } from "./log-model";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("LogModel", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] }));
  afterEach(() => vi.useRealTimers());

  it("reads at once and every 3 s without waiting for answers", async () => {
    const calls = new LogReads();
    const model = new LogModel(calls.read);
    model.start();
    expect(calls.pending).toHaveLength(1);
    vi.advanceTimersByTime(logIntervalMs);
    vi.advanceTimersByTime(logIntervalMs);
    expect(calls.pending).toHaveLength(3);
    model.stop();
    vi.advanceTimersByTime(logIntervalMs * 3);
    expect(calls.pending).toHaveLength(3);
    expect(calls.pending.every((c) => c.cancelled)).toBe(true);
  });

  it("drops an answer older than the one shown and keeps the text through a failure", async () => {
    const calls = new LogReads();
    const model = new LogModel(calls.read);
    const seen: (string | undefined)[] = [];
    model.subscribe(() => seen.push(model.getSnapshot().recent?.text));
    model.start();
    vi.advanceTimersByTime(logIntervalMs);
    const [first, second] = calls.pending;
    second?.resolve(recent("newer"));
    await flush();
    first?.resolve(recent("older"));
    await flush();
    expect(model.getSnapshot().recent?.text).toBe("newer");

    vi.advanceTimersByTime(logIntervalMs);
    calls.pending[2]?.reject(new Error("read-log: permission denied"));
    await flush();
    expect(model.getSnapshot().error).toBeInstanceOf(Error);
    expect(model.getSnapshot().recent?.text).toBe("newer");

    vi.advanceTimersByTime(logIntervalMs);
    calls.pending[3]?.resolve(recent("again"));
    await flush();
    expect(model.getSnapshot()).toEqual({ recent: recent("again") });
    expect(seen).toEqual(["newer", "newer", "again"]);
    model.stop();
  });
});
