// Sends values one call at a time, in order. The launcher runs bound calls
// concurrently, so two overlapping writes could reach the session swapped;
// here the next call waits for the previous one to settle, and what came in
// meanwhile is merged into one value (input joined, only the newest size).
export class SendQueue<T> {
  private pending: { value: T } | null = null;
  private sending = false;

  constructor(
    private readonly send: (value: T) => Promise<unknown>,
    private readonly merge: (queued: T, next: T) => T,
  ) {}

  push(value: T): void {
    this.pending = this.pending ? { value: this.merge(this.pending.value, value) } : { value };
    if (!this.sending) void this.drain();
  }

  private async drain(): Promise<void> {
    this.sending = true;
    while (this.pending) {
      const { value } = this.pending;
      this.pending = null;
      try {
        await this.send(value);
      } catch {
        // Failures of input and size changes are not shown: an ended session
        // ends the panel through its read.
      }
    }
    this.sending = false;
  }
}
