import { onWindowAttention } from "../lib/poll";

// The timers and the page's signals that the local model waits on, injected
// so that tests drive them.

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

// The page's own timers, looked up at each call so fake timers take effect.
export const pageClock: Clock = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (handle) => clearInterval(handle as ReturnType<typeof setInterval>),
};

export interface PageSignals {
  // The window gained focus.
  onFocus(fn: () => void): () => void;
  // The page became visible again (not when it became hidden).
  onVisible(fn: () => void): () => void;
}

export const windowSignals: PageSignals = {
  onFocus: (fn) => onWindowAttention(fn, { focus: true }),
  onVisible: (fn) => onWindowAttention(fn, { visible: true }),
};
