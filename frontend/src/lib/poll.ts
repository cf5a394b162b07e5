// The interface's polls. Both kinds run one read at a time and drop nothing
// themselves: the read applies its own answer.

// Reads every intervalMs on a fixed beat; a beat (or a kick) while a read is
// in flight is skipped.
export class IntervalPoll {
  private timer: ReturnType<typeof setInterval> | null = null;
  private inFlight = false;

  constructor(
    private readonly read: () => Promise<unknown>,
    private readonly intervalMs: number,
  ) {}

  // Reads at once and then on every beat. Starting twice is harmless.
  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => this.kick(), this.intervalMs);
    this.kick();
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  get running(): boolean {
    return this.timer !== null;
  }

  // Reads now, unless a read is in flight.
  kick(): void {
    if (this.inFlight) return;
    this.inFlight = true;
    this.read()
      .catch(() => undefined)
      .finally(() => {
        this.inFlight = false;
      });
  }
}

// Reads, and intervalMs after each answer (or failure) reads again.
export class ChainedPoll {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;
  private active = false;
  private inFlight = false;

  constructor(
    private readonly read: () => Promise<unknown>,
    private readonly intervalMs: number,
  ) {}

  start(): void {
    if (this.active) return;
    this.active = true;
    this.run();
  }

  stop(): void {
    this.active = false;
    this.generation++;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  // Reads now instead of at the next turn, unless a read is in flight.
  refresh(): void {
    if (!this.active || this.inFlight) return;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.run();
  }

  private run(): void {
    const generation = this.generation;
    this.inFlight = true;
    this.read()
      .catch(() => undefined)
      .finally(() => {
        this.inFlight = false;
        if (!this.active || generation !== this.generation) return;
        this.timer = setTimeout(() => {
          this.timer = null;
          this.run();
        }, this.intervalMs);
      });
  }
}

// Calls fn when the window gains focus and when the page becomes visible
// again (not when it is hidden); the returned function stops it.
export function onWindowAttention(fn: () => void, on: { focus?: boolean; visible?: boolean } = { focus: true, visible: true }): () => void {
  const visible = () => {
    if (document.visibilityState === "visible") fn();
  };
  if (on.focus) window.addEventListener("focus", fn);
  if (on.visible) document.addEventListener("visibilitychange", visible);
  return () => {
    window.removeEventListener("focus", fn);
    document.removeEventListener("visibilitychange", visible);
  };
}
