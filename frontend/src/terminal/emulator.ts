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

// A link in the output that the user followed: where it leads, and the text
// that the output showed for it (the same for a plain address; an OSC 8 link
// written by the session may show anything).
export interface FollowedLink {
  target: string;
  text: string;
}

// Cells of the screen from start to end, both included, counted from 1.
export interface CellRange {
  start: { x: number; y: number };
  end: { x: number; y: number };
}

// The text shown in range (cells 1-based, the end inclusive), given the
// text of a row's cells from one column up to another (or its end).
export function textInRange(cells: (row: number, from: number, to?: number) => string, range: CellRange): string {
  let text = "";
  for (let y = range.start.y; y <= range.end.y; y++) {
    text += cells(y - 1, y === range.start.y ? range.start.x - 1 : 0, y === range.end.y ? range.end.x : undefined);
  }
  return text;
}

// Makes an emulator in the given area, fitted to it; a link that the user
// follows goes to onLink.
export type CreateEmulator = (area: HTMLElement, onLink: (link: FollowedLink) => void) => Emulator;
