import type { Emulator, FollowedLink } from "./emulator";

// An emulator for tests: records what it was given and lets the test type
// and resize. Output bytes are kept whole and decoded as one stream.
export class FakeEmulator implements Emulator {
  columns: number;
  rows: number;
  readonly written: Uint8Array[] = [];
  inputEnabled = true;
  focused = false;
  disposed = false;
  private readonly inputs = new Set<(text: string) => void>();
  private readonly resizes = new Set<(columns: number, rows: number) => void>();

  constructor(
    readonly area: HTMLElement,
    columns = 80,
    rows = 24,
    private readonly onLink: (link: FollowedLink) => void = () => undefined,
  ) {
    this.columns = columns;
    this.rows = rows;
  }

  // While set, writes settle only when the test calls draw().
  holdWrites = false;
  private readonly undrawn: (() => void)[] = [];

  write(data: Uint8Array): Promise<void> {
    if (this.disposed) throw new Error("write into a disposed emulator");
    this.written.push(data);
    if (!this.holdWrites) return Promise.resolve();
    return new Promise((resolve) => this.undrawn.push(resolve));
  }

  // Settles the oldest held write.
  draw(): void {
    this.undrawn.shift()?.();
  }

  onInput(fn: (text: string) => void): () => void {
    this.inputs.add(fn);
    return () => this.inputs.delete(fn);
  }

  onResize(fn: (columns: number, rows: number) => void): () => void {
    this.resizes.add(fn);
    return () => this.resizes.delete(fn);
  }

  focus(): void {
    this.focused = true;
  }

  setInputEnabled(enabled: boolean): void {
    this.inputEnabled = enabled;
  }

  dispose(): void {
    this.disposed = true;
  }

  // What the user types reaches the listeners only while input is on, as in
  // the real emulator.
  type(text: string): void {
    if (!this.inputEnabled) return;
    for (const fn of this.inputs) fn(text);
  }

  // The user follows a link in the output.
  follow(link: FollowedLink): void {
    this.onLink(link);
  }

  resize(columns: number, rows: number): void {
    this.columns = columns;
    this.rows = rows;
    for (const fn of this.resizes) fn(columns, rows);
  }

  listening(): boolean {
    return this.inputs.size > 0 || this.resizes.size > 0;
  }

  // All output so far as text, decoded as one stream.
  text(): string {
    const all = new Uint8Array(this.written.reduce((n, b) => n + b.length, 0));
    let at = 0;
    for (const b of this.written) {
      all.set(b, at);
      at += b.length;
    }
    return new TextDecoder().decode(all);
  }
}
