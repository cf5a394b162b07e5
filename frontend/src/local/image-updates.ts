import type { Clock } from "./clock";
import type { ImageUpdate } from "./records";

export const imageCheckIntervalMs = 21_600_000;

export interface ImageCheckState {
  checking: boolean;
  // The last check's answer, dropped whenever what it describes changed.
  result: ImageUpdate | null;
}

// The check for a newer server image: while allowed, at once, every 6 hours
// and on focus; one at a time, and an answer about an older state of things
// (its generation) is dropped and asked again. A check that a place asked
// for resolves with the answer or rejects with the failure, which that place
// shows; the timer's and focus's fail quietly.
export class ImageUpdateCheck {
  state: ImageCheckState = { checking: false, result: null };
  private key: string | undefined;
  private image: string | undefined;
  private allowed = false;
  private generation = 0;
  private running: Promise<ImageUpdate> | null = null;
  private askedFromPlace = false;
  private timer: unknown;

  constructor(
    private readonly check: () => Promise<ImageUpdate>,
    private readonly clock: Clock,
    private readonly changed: () => void,
  ) {}

  // Takes the allowance and the installed image's identity; a change of
  // either starts over.
  //
  // The known result is dropped only when the image changes: a busy spell
  // (the update's own download) leaves the offer, and the dialog that shows
  // it, in place until the next check answers.
  sync(allowed: boolean, image: string): void {
    const key = `${allowed}\n${image}`;
    if (key === this.key) return;
    const imageChanged = this.image !== image;
    this.key = key;
    this.image = image;
    this.allowed = allowed;
    this.generation++;
    this.clock.clearInterval(this.timer);
    this.timer = undefined;
    if (imageChanged && this.state.result !== null) this.set({ result: null });
    if (allowed) {
      this.timer = this.clock.setInterval(() => this.quietly(), imageCheckIntervalMs);
      this.quietly();
    }
  }

  focus(): void {
    if (this.allowed) this.quietly();
  }

  // Asked from a place: runs whether or not the automatic checks are
  // allowed, since the user asked.
  ask(): Promise<ImageUpdate> {
    this.askedFromPlace = true;
    return this.run();
  }

  stop(): void {
    this.clock.clearInterval(this.timer);
    this.timer = undefined;
    this.key = undefined;
    this.image = undefined;
    this.allowed = false;
    this.generation++;
  }

  private quietly(): void {
    this.run().catch(() => undefined);
  }

  private run(): Promise<ImageUpdate> {
    this.running ??= this.loop().finally(() => {
      this.running = null;
      this.askedFromPlace = false;
      this.set({ checking: false });
    });
    return this.running;
  }

  private async loop(): Promise<ImageUpdate> {
    this.set({ checking: true });
    for (;;) {
      const generation = this.generation;
      let answer: ImageUpdate | undefined;
      let error: unknown;
      try {
        answer = await this.check();
      } catch (err) {
        error = err ?? new Error("check failed");
      }
      // Things changed during the check: its answer is of no use.
      if (generation !== this.generation) {
        if (this.allowed || this.askedFromPlace) continue;
        throw new Error("The check was overtaken by a change.");
      }
      if (answer !== undefined) {
        this.state = { ...this.state, result: answer };
        return answer;
      }
      if (this.askedFromPlace) this.state = { ...this.state, result: null };
      throw error;
    }
  }

  private set(next: Partial<ImageCheckState>): void {
    this.state = { ...this.state, ...next };
    this.changed();
  }
}
