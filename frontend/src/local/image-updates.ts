import { failureMessage } from "../bridge/errors";
import type { Clock } from "./clock";
import type { ImageUpdate } from "./records";

export const imageCheckIntervalMs = 21_600_000;
export const imageCheckTexts = { failed: "Could not check for Wintrope updates. Try again." };

// The places whose button started a check; they show its failure.
export type CheckPlace = "footer" | "dialog";
type Origin = CheckPlace | "timer" | "focus";

export interface ImageCheckState {
  checking: boolean;
  // The last check's answer, dropped whenever what it describes changed.
  result: ImageUpdate | null;
  failure: { place: CheckPlace; message: string; details?: string } | null;
}

// The check for a newer server image: while allowed, at once, every 6 hours
// and on focus; one at a time, and an answer about an older state of things
// (its generation) is dropped and asked again.
export class ImageUpdateCheck {
  state: ImageCheckState = { checking: false, result: null, failure: null };
  private key: string | undefined;
  private allowed = false;
  private generation = 0;
  private running: Promise<ImageUpdate | null> | null = null;
  private askedFrom: CheckPlace | null = null;
  private timer: unknown;

  constructor(
    private readonly check: () => Promise<ImageUpdate>,
    private readonly clock: Clock,
    private readonly changed: () => void,
  ) {}

  // Takes the allowance and the installed image's identity; a change of
  // either starts over.
  sync(allowed: boolean, image: string): void {
    const key = `${allowed}\n${image}`;
    if (key === this.key) return;
    this.key = key;
    this.allowed = allowed;
    this.generation++;
    this.clock.clearInterval(this.timer);
    this.timer = undefined;
    if (this.state.result !== null) this.set({ result: null });
    if (allowed) {
      this.timer = this.clock.setInterval(() => void this.run("timer"), imageCheckIntervalMs);
      void this.run("timer");
    }
  }

  focus(): void {
    if (this.allowed) void this.run("focus");
  }

  // A check from a place runs whether or not the automatic checks are
  // allowed: the user asked.
  run(origin: Origin): Promise<ImageUpdate | null> {
    if (origin === "footer" || origin === "dialog") {
      this.askedFrom = origin;
      if (this.state.failure !== null) this.set({ failure: null });
    }
    if (this.running) return this.running;
    this.running = this.loop();
    return this.running;
  }

  stop(): void {
    this.clock.clearInterval(this.timer);
    this.timer = undefined;
    this.key = undefined;
    this.allowed = false;
    this.generation++;
  }

  private async loop(): Promise<ImageUpdate | null> {
    this.set({ checking: true });
    let outcome: ImageUpdate | null = null;
    for (;;) {
      const generation = this.generation;
      let answer: ImageUpdate | undefined;
      let error: unknown;
      let failed = false;
      try {
        answer = await this.check();
      } catch (err) {
        failed = true;
        error = err;
      }
      // Things changed during the check: its answer is of no use.
      if (generation !== this.generation) {
        if (this.allowed) continue;
        break;
      }
      if (!failed && answer !== undefined) {
        outcome = answer;
        this.state = { ...this.state, result: answer, failure: null };
      } else if (this.askedFrom !== null) {
        this.state = {
          ...this.state,
          result: null,
          failure: { place: this.askedFrom, ...failureMessage(error, imageCheckTexts.failed) },
        };
      }
      break;
    }
    this.running = null;
    this.askedFrom = null;
    this.set({ checking: false });
    return outcome;
  }

  private set(next: Partial<ImageCheckState>): void {
    this.state = { ...this.state, ...next };
    this.changed();
  }
}
