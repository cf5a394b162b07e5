import type { DiskUsage } from "../bridge/generated";

export const diskTexts = {
  unavailable: "Unavailable",
  failed: "Could not measure how much space Wintrope uses. Try again.",
};

// A size in bytes as the user reads it, in units of 1,000; below 0 it was
// not measured.
export function formatSize(bytes: number): string {
  if (bytes < 0) return diskTexts.unavailable;
  if (bytes < 1_000_000) return `${Math.round(bytes / 1_000)} KB`;
  if (bytes < 1_000_000_000) return `${(bytes / 1_000_000).toFixed(bytes < 10_000_000 ? 1 : 0)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(2)} GB`;
}

export interface DiskUseState {
  // The last measurement; none before the first, or since Docker stopped
  // being ready.
  usage?: DiskUsage;
  // The failure of the last measurement.
  error?: unknown;
  measuring: boolean;
}

// How much space Wintrope takes, measured while Docker is ready: when the
// page opens, when readiness or the current image changes, and when asked.
// One measurement runs at a time, across openings of the page too; an ask
// while one runs measures once more after it.
export class DiskUse {
  private state: DiskUseState = { measuring: false };
  private readonly listeners = new Set<() => void>();
  private ready = false;
  private imageID: string | undefined;
  private running = false;
  private again = false;
  private active = false;
  // Each start begins a life; answers of an earlier one are dropped.
  private life = 0;

  constructor(private readonly measure: () => Promise<DiskUsage>) {}

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): DiskUseState => this.state;

  start(): void {
    if (this.active) return;
    this.active = true;
    this.life++;
    this.imageID = undefined;
  }

  stop(): void {
    if (!this.active) return;
    this.active = false;
    this.life++;
    this.again = false;
  }

  // The status's Docker readiness and current image, after every read; the
  // first call after start measures when Docker is ready.
  follow(dockerReady: boolean, imageID: string): void {
    if (!this.active) return;
    const changed = dockerReady !== this.ready || imageID !== this.imageID;
    this.ready = dockerReady;
    this.imageID = imageID;
    if (!dockerReady) {
      // What was measured no longer stands, and nothing is measured until
      // Docker is back.
      this.again = false;
      if (this.state.usage !== undefined || this.state.error !== undefined) this.set({ measuring: this.state.measuring });
      return;
    }
    if (changed) this.ask();
  }

  // Measures now, or once the running measurement is done.
  ask(): void {
    if (!this.active || !this.ready) return;
    if (this.running) {
      this.again = true;
      return;
    }
    void this.run();
  }

  private async run(): Promise<void> {
    const life = this.life;
    this.running = true;
    this.set({ ...this.state, measuring: true });
    let next: DiskUseState;
    try {
      next = { usage: await this.measure(), measuring: false };
    } catch (error) {
      next = { ...this.state, error, measuring: false };
    }
    this.running = false;
    if (life === this.life) {
      // Docker stopped meanwhile: the answer is of no use.
      this.set(this.ready ? next : { measuring: false });
    } else if (this.state.measuring) {
      this.set({ ...this.state, measuring: false });
    }
    if (this.again) {
      this.again = false;
      this.ask();
    }
  }

  private set(next: DiskUseState): void {
    this.state = next;
    for (const fn of this.listeners) fn();
  }
}
