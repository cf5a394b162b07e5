import type { Call } from "../bridge/client";
import { isCancelled } from "../bridge/client";
import { LogService, type Recent } from "../bridge/generated";

export interface LogState {
  // The last answer; undefined before the first.
  recent?: Recent;
  // The failure of the last read, until a read succeeds.
  error?: unknown;
}

export const logIntervalMs = 3000;

// The launcher log as the log view shows it: read at once and then every 3 s
// while started, whether or not the last read has answered; an answer older
// than one already shown is dropped.
export class LogModel {
  private state: LogState = {};
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<typeof setInterval> | undefined;
  private inFlight = new Set<Call<Recent>>();
  private asked = 0;
  private shown = 0;

  constructor(private readonly read: () => Call<Recent> = LogService.Recent) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): LogState => this.state;

  start(): void {
    if (this.timer !== undefined) return;
    this.poll();
    this.timer = setInterval(() => this.poll(), logIntervalMs);
  }

  // Stops the timer; answers still on their way are ignored.
  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
    for (const c of this.inFlight) c.cancel();
    this.inFlight.clear();
  }

  private poll(): void {
    const n = ++this.asked;
    const c = this.read();
    this.inFlight.add(c);
    c.then(
      (recent) => this.settle(c, n, { recent }),
      (error: unknown) => {
        if (!isCancelled(error)) this.settle(c, n, { recent: this.state.recent, error });
      },
    );
  }

  private settle(c: Call<Recent>, n: number, next: LogState): void {
    if (!this.inFlight.delete(c) || n < this.shown) return;
    this.shown = n;
    this.state = next;
    for (const fn of this.listeners) fn();
  }
}
