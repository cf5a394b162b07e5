import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { ChainedPoll, IntervalPoll, onWindowAttention } from "./poll";

// Reads that the test answers one by one.
function reads() {
  const pending: ((ok: boolean) => void)[] = [];
  const read = vi.fn(() => new Promise<void>((resolve, reject) => pending.push((ok) => (ok ? resolve() : reject(new Error("x"))))));
  const answer = async (ok = true) => {
    pending.shift()?.(ok);
    await vi.advanceTimersByTimeAsync(0);
  };
  return { read, answer };
}

describe("polls", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("a fixed interval reads at once and on each beat, skipping beats and kicks while a read runs", async () => {
    const { read, answer } = reads();
    const poll = new IntervalPoll(read, 2000);
    poll.start();
    poll.start();
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    poll.kick();
    expect(read).toHaveBeenCalledTimes(1);
    await answer(false);
    poll.kick();
    expect(read).toHaveBeenCalledTimes(2);
    await answer();
    await vi.advanceTimersByTimeAsync(2000);
    expect(read).toHaveBeenCalledTimes(3);
    await answer();
    poll.stop();
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(3);
  });

  it("a chained poll waits for each answer or failure, then the interval", async () => {
    const { read, answer } = reads();
    const poll = new ChainedPoll(read, 2000);
    poll.start();
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(1);
    await answer();
    await vi.advanceTimersByTimeAsync(1999);
    expect(read).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(read).toHaveBeenCalledTimes(2);
    await answer(false); // a failure schedules the next read too
    await vi.advanceTimersByTimeAsync(2000);
    expect(read).toHaveBeenCalledTimes(3);
    await answer();
    poll.refresh();
    expect(read).toHaveBeenCalledTimes(4);
    await vi.advanceTimersByTimeAsync(1000);
    poll.stop();
    await answer();
    await vi.advanceTimersByTimeAsync(10000);
    expect(read).toHaveBeenCalledTimes(4);
  });

  it("attention: focus and the page becoming visible, not hidden", () => {
    const fn = vi.fn();
    const stop = onWindowAttention(fn);
    window.dispatchEvent(new Event("focus"));
    const state = vi.spyOn(document, "visibilityState", "get");
    state.mockReturnValue("hidden");
    document.dispatchEvent(new Event("visibilitychange"));
    state.mockReturnValue("visible");
    document.dispatchEvent(new Event("visibilitychange"));
    expect(fn).toHaveBeenCalledTimes(2);
    stop();
    window.dispatchEvent(new Event("focus"));
    expect(fn).toHaveBeenCalledTimes(2);
  });
});
