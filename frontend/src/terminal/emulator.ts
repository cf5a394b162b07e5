// The terminal emulator as the panel's session logic sees it. The real one
// is xterm.js in the panel's area (xterm-emulator.ts); tests use a fake, so
// the session logic runs without a canvas or a layout.
export interface Emulator {
  // The size in character cells, as the emulator has fitted it to its area.
  readonly columns: number;
  readonly rows: number;
  // Output of the session, as bytes: a UTF-8 sequence split across two
  // writes is joined by the emulator's own decoder. Settles once the
  // emulator has taken the bytes into its screen.
  write(data: Uint8Array): Promise<void>;
  // The user's input (keys, paste) as text; returns the unsubscribe.
  onInput(fn: (text: string) => void): () => void;
  // Every change of the size in cells; returns the unsubscribe.
  onResize(fn: (columns: number, rows: number) => void): () => void;
  focus(): void;
  // Off once the session has ended: keys then go nowhere.
  setInputEnabled(enabled: boolean): void;
  // Stops watching the area's size and removes the emulator from it.
  dispose(): void;
}

// Makes an emulator in the given area, fitted to it.
export type CreateEmulator = (area: HTMLElement) => Emulator;
