import { describe, expect, it } from "vitest";

import { CancelledError, type Call } from "../bridge/client";
import type { Output } from "../bridge/generated";
import { FakeEmulator } from "./fake-emulator";
import { openFailureText, TerminalSession, type TerminalCalls } from "./terminal-session";

// A call that the test answers by hand.
interface Pending<T> {
  args: unknown[];
  resolve(value: T): void;
  reject(err: unknown): void;
  cancelled: boolean;
}

function manual<T>(log: Pending<T>[]) {
  return (...args: unknown[]): Call<T> => {
    let entry!: Pending<T>;
    const p = new Promise<T>((resolve, reject) => {
      entry = { args, resolve, reject, cancelled: false };
    });
    log.push(entry);
    return Object.assign(p, {
      cancel: () => {
        entry.cancelled = true;
        entry.reject(new CancelledError());
      },
    });
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const b64 = (bytes: number[]) => btoa(String.fromCharCode(...bytes));
const ascii = (text: string) => Array.from(new TextEncoder().encode(text));
const out = (bytes: number[] | null, next: number, ended = false): Output => ({
  data: bytes === null ? null : b64(bytes),
  next,
  ended,
});

// A session over hand-answered calls, with the emulators it made.
function rig() {
  const opens: Pending<string>[] = [];
  const reads: Pending<Output>[] = [];
  const writes: Pending<void>[] = [];
  const resizes: Pending<void>[] = [];
  const ends: Pending<void>[] = [];
  const calls: TerminalCalls = {
    Read: manual(reads),
    Write: manual(writes),
    Resize: manual(resizes),
    End: manual(ends),
  };
  const emulators: FakeEmulator[] = [];
  const session = new TerminalSession({
    opener: manual(opens),
    calls,
    createEmulator: (area) => {
      const e = new FakeEmulator(area, 80, 24);
      emulators.push(e);
      return e;
    },
  });
  const area = document.createElement("div");
  const last = () => emulators[emulators.length - 1]!;
  // Opens and answers the opener with id.
  const open = async (id = "t1") => {
    session.show(area);
    opens[opens.length - 1]!.resolve(id);
    await flush();
  };
  return { session, area, opens, reads, writes, resizes, ends, emulators, last, open };
}

describe("TerminalSession opening", () => {
  it("opens at the emulator's size, then reads from offset 0 and writes the bytes it gets", async () => {
    const r = rig();
    r.session.show(r.area);
    expect(r.session.getSnapshot().phase).toBe("opening");
    expect(r.last().area).toBe(r.area);
    expect(r.opens.map((o) => o.args)).toEqual([[80, 24]]);
    expect(r.reads).toHaveLength(0);

    r.opens[0]!.resolve("t1");
    await flush();
    expect(r.session.getSnapshot().phase).toBe("open");
    expect(r.last().focused).toBe(true);
    expect(r.reads.map((c) => c.args)).toEqual([["t1", 0]]);

    r.reads[0]!.resolve(out(ascii("$ "), 2));
    await flush();
    // A silent long poll: no data, the offset unchanged.
    r.reads[1]!.resolve(out(null, 2));
    await flush();
    r.reads[2]!.resolve(out(ascii("ls\r\n"), 6));
    await flush();
    expect(r.reads.map((c) => c.args)).toEqual([
      ["t1", 0],
      ["t1", 2],
      ["t1", 2],
      ["t1", 6],
    ]);
    expect(r.last().text()).toBe("$ ls\r\n");
    expect(r.session.getSnapshot().phase).toBe("open");
  });

  it("asks for more output only once the answer before the last has been drawn", async () => {
    const r = rig();
    await r.open();
    r.last().holdWrites = true;
    r.reads[0]!.resolve(out(ascii("a"), 1));
    await flush();
    expect(r.reads.map((c) => c.args)).toEqual([
      ["t1", 0],
      ["t1", 1],
    ]);
    r.reads[1]!.resolve(out(ascii("b"), 2));
    await flush();
    expect(r.reads).toHaveLength(2);
    r.last().draw();
    await flush();
    expect(r.reads.map((c) => c.args[1])).toEqual([0, 1, 2]);
    expect(r.last().text()).toBe("ab");
  });

  it("hands the emulator the bytes as they came, so a character split across reads stays whole", async () => {
    const r = rig();
    await r.open();
    const euro = [0xe2, 0x82, 0xac];
    r.reads[0]!.resolve(out(euro.slice(0, 2), 2));
    await flush();
    r.reads[1]!.resolve(out([...euro.slice(2), 0x0a], 4));
    await flush();
    expect(r.last().written.map((b) => Array.from(b))).toEqual([
      [0xe2, 0x82],
      [0xac, 0x0a],
    ]);
    expect(r.last().text()).toBe("€\n");
  });

  it.each([
    ["the session ends", (p: Pending<Output>) => p.resolve(out(ascii("bye\r\n"), 5, true))],
    ["a read fails", (p: Pending<Output>) => p.reject(new Error("the terminal session has ended"))],
  ])("ends when %s: input off, no failure shown, no more reads", async (_name, answer) => {
    const r = rig();
    await r.open();
    answer(r.reads[0]!);
    await flush();
    await flush();
    expect(r.session.getSnapshot()).toEqual({ phase: "ended" });
    expect(r.last().inputEnabled).toBe(false);
    expect(r.reads).toHaveLength(1);
    r.last().type("x");
    expect(r.writes).toHaveLength(0);
    // The emulator stays, dimmed under the card, until Start again or leaving.
    expect(r.last().disposed).toBe(false);
  });

  it.each([
    [
      "a plain error",
      new Error("Wintrope’s container is not running"),
      { message: openFailureText, details: "Wintrope’s container is not running" },
    ],
    [
      "field errors",
      new Error("x", { cause: { errors: [{ message: "Sign in first." }, { message: "Then try again." }] } }),
      { message: "Sign in first. Then try again." },
    ],
  ])("a failed opening with %s ends with its message and reads nothing", async (_name, err, failure) => {
    const r = rig();
    r.session.show(r.area);
    r.opens[0]!.reject(err);
    await flush();
    expect(r.session.getSnapshot()).toEqual({ phase: "ended", failure });
    expect(r.last().inputEnabled).toBe(false);
    expect(r.reads).toHaveLength(0);
  });

  it("tells the session a size that changed while it was opening", async () => {
    const r = rig();
    r.session.show(r.area);
    r.last().resize(100, 30);
    expect(r.resizes).toHaveLength(0);
    r.opens[0]!.resolve("t1");
    await flush();
    expect(r.resizes.map((c) => c.args)).toEqual([["t1", 100, 30]]);
  });
});

describe("TerminalSession input and size", () => {
  it("sends input in order, one write at a time, joining what was typed meanwhile", async () => {
    const r = rig();
    await r.open();
    r.last().type("l");
    r.last().type("s");
    r.last().type(" -l");
    expect(r.writes.map((c) => c.args)).toEqual([["t1", "l"]]);
    r.writes[0]!.resolve();
    await flush();
    expect(r.writes.map((c) => c.args)).toEqual([
      ["t1", "l"],
      ["t1", "s -l"],
    ]);
    // A failed write is not shown and does not stop the next.
    r.last().type("\r");
    r.writes[1]!.reject(new Error("the terminal session has ended"));
    await flush();
    expect(r.writes.map((c) => c.args[1])).toEqual(["l", "s -l", "\r"]);
    expect(r.session.getSnapshot().phase).toBe("open");
  });

  it("sends only the newest size that waited while a resize was in flight", async () => {
    const r = rig();
    await r.open();
    r.last().resize(90, 25);
    r.last().resize(100, 30);
    r.last().resize(120, 40);
    expect(r.resizes.map((c) => c.args)).toEqual([["t1", 90, 25]]);
    r.resizes[0]!.reject(new Error("invalid terminal size"));
    await flush();
    expect(r.resizes.map((c) => c.args)).toEqual([
      ["t1", 90, 25],
      ["t1", 120, 40],
    ]);
    r.resizes[1]!.resolve();
    await flush();
    expect(r.resizes).toHaveLength(2);
  });
});

describe("TerminalSession leaving, again and the end", () => {
  it("leaving cancels the read in flight, drops the listeners and the emulator, and ends nothing", async () => {
    const r = rig();
    await r.open();
    const emulator = r.last();
    r.session.leave();
    expect(r.reads[0]!.cancelled).toBe(true);
    expect(emulator.disposed).toBe(true);
    expect(emulator.listening()).toBe(false);
    await flush();
    expect(r.reads).toHaveLength(1);
    expect(r.ends).toHaveLength(0);
  });

  it("leaving while it opens drops the opener's late answer", async () => {
    const r = rig();
    r.session.show(r.area);
    r.session.leave();
    r.opens[0]!.resolve("t1");
    await flush();
    expect(r.reads).toHaveLength(0);
    expect(r.last().focused).toBe(false);
  });

  it("showing it again opens anew with a new emulator and replays from offset 0", async () => {
    const r = rig();
    await r.open();
    r.reads[0]!.resolve(out(ascii("hello"), 5));
    await flush();
    r.session.leave();
    await r.open("t1");
    expect(r.emulators).toHaveLength(2);
    expect(r.emulators[0]!.disposed).toBe(true);
    expect(r.reads.map((c) => c.args)).toEqual([
      ["t1", 0],
      ["t1", 5],
      ["t1", 0],
    ]);
    r.reads[2]!.resolve(out(ascii("hello"), 5));
    await flush();
    expect(r.last().text()).toBe("hello");
  });

  it("Start again after the end opens a new session in a new emulator", async () => {
    const r = rig();
    await r.open("t1");
    r.reads[0]!.resolve(out(null, 0, true));
    await flush();
    expect(r.session.getSnapshot().phase).toBe("ended");
    r.session.startAgain();
    expect(r.session.getSnapshot()).toEqual({ phase: "opening" });
    expect(r.emulators).toHaveLength(2);
    expect(r.emulators[0]!.disposed).toBe(true);
    r.opens[1]!.resolve("t2");
    await flush();
    expect(r.reads.map((c) => c.args)).toEqual([
      ["t1", 0],
      ["t2", 0],
    ]);
    r.last().type("x");
    expect(r.writes.map((c) => c.args)).toEqual([["t2", "x"]]);
  });

  it.each([
    ["ends", (p: Pending<void>) => p.resolve()],
    ["cannot end", (p: Pending<void>) => p.reject(new Error("denied"))],
  ])("End session asks the launcher to end it, and settles when the launcher %s", async (_name, answer) => {
    const r = rig();
    await r.open();
    let done = false;
    void r.session.endSession().then(() => (done = true));
    expect(r.ends.map((c) => c.args)).toEqual([["t1"]]);
    await flush();
    expect(done).toBe(false);
    answer(r.ends[0]!);
    await flush();
    expect(done).toBe(true);
  });
});
