import { isCancelled, type Call } from "../bridge/client";
import { failureMessage, type FailureMessage } from "../bridge/errors";
import { TerminalService, type Output } from "../bridge/generated";
import type { CreateEmulator, Emulator, FollowedLink } from "./emulator";
import { SendQueue } from "./send-queue";

export const openFailureText = "Could not open the Terminal. Try again.";

export type TerminalPhase = "opening" | "open" | "ended";

export interface TerminalState {
  phase: TerminalPhase;
  // Why the opening failed; absent when the session itself ended.
  failure?: FailureMessage;
}

// Opens or rejoins a session of the launcher's terminal registry at the
// given size and answers its id.
export type TerminalOpener = (columns: number, rows: number) => Call<string>;

export type TerminalCalls = Pick<typeof TerminalService, "Read" | "Write" | "Resize" | "End">;

export interface TerminalSessionOptions {
  opener: TerminalOpener;
  createEmulator: CreateEmulator;
  // TerminalService unless a test gives its own.
  calls?: TerminalCalls;
  // A link in the output that the user followed.
  onLink?: (link: FollowedLink) => void;
}

// A link whose text is its own address opens as it is; one that shows other
// text (an OSC 8 link, written by whatever runs in the session) could show a
// trusted address and lead elsewhere, so the user sees its target first.
export function showsItsTarget(link: FollowedLink): boolean {
  return link.text.trim() === link.target;
}

// One showing of the panel: its emulator, the session id once known, the
// read in flight and the listeners. Leaving or Start again retires it;
// answers that come for a retired one are dropped.
interface Showing {
  emulator: Emulator;
  id?: string;
  read?: Call<Output>;
  unsubscribe: (() => void)[];
  live: boolean;
}

function decodeBase64(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

// The terminal panel's session logic: opens the session through its
// opener, streams its output into the emulator with a long-polled Read from
// offset 0 (so a rejoined session first replays what the launcher kept),
// and sends input and size changes in order. Leaving never ends the
// session; only End session does.
//
// Runs on the page's thread; the calls' answers come back on it.
export class TerminalSession {
  private state: TerminalState = { phase: "opening" };
  private readonly listeners = new Set<() => void>();
  private readonly calls: TerminalCalls;
  private area: HTMLElement | null = null;
  private showing: Showing | null = null;

  constructor(private readonly options: TerminalSessionOptions) {
    this.calls = options.calls ?? TerminalService;
  }

  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };

  getSnapshot = (): TerminalState => this.state;

  // Opens the panel in area: each time it is shown.
  show(area: HTMLElement): void {
    this.area = area;
    this.open();
  }

  // Gives the emulator the focus again, as after a question over it.
  focus(): void {
    this.showing?.emulator.focus();
  }

  // Opens again in a new emulator: a new session when the old one ended.
  startAgain(): void {
    if (this.area && this.state.phase === "ended") this.open();
  }

  // Ends the session in the launcher; settles once the launcher answered,
  // whatever it answered, so the page can go back.
  async endSession(): Promise<void> {
    const id = this.showing?.id;
    if (id === undefined) return;
    try {
      await this.calls.End(id);
    } catch {
      // The page goes back all the same.
    }
  }

  // The panel goes away: its read is cancelled and its emulator discarded;
  // the session keeps running in the launcher.
  leave(): void {
    this.retire();
  }

  private open(): void {
    this.retire();
    const area = this.area;
    if (!area) return;
    const showing: Showing = {
      emulator: this.options.createEmulator(area, (link) => {
        if (showing.live) this.options.onLink?.(link);
      }),
      unsubscribe: [],
      live: true,
    };
    this.showing = showing;
    this.set({ phase: "opening" });
    const { columns, rows } = showing.emulator;
    this.options.opener(columns, rows).then(
      (id) => this.opened(showing, id, columns, rows),
      (err: unknown) => {
        if (!showing.live || isCancelled(err)) return;
        showing.emulator.setInputEnabled(false);
        this.set({ phase: "ended", failure: failureMessage(err, openFailureText) });
      },
    );
  }

  private opened(showing: Showing, id: string, columns: number, rows: number): void {
    if (!showing.live) return;
    showing.id = id;
    const { emulator } = showing;
    const writes = new SendQueue<string>(
      (text) => this.calls.Write(id, text),
      (queued, next) => queued + next,
    );
    const sizes = new SendQueue<[number, number]>(
      ([c, r]) => this.calls.Resize(id, c, r),
      (_queued, next) => next,
    );
    showing.unsubscribe.push(
      emulator.onInput((text) => writes.push(text)),
      emulator.onResize((c, r) => sizes.push([c, r])),
    );
    // The area may have been fitted anew while the opener ran.
    if (emulator.columns !== columns || emulator.rows !== rows) sizes.push([emulator.columns, emulator.rows]);
    this.set({ phase: "open" });
    emulator.focus();
    void this.readLoop(showing, id);
  }

  // One read in flight at a time, the next asked as soon as one answers and
  // the answer before it has been drawn. So at most two answers wait in the
  // emulator, which would drop output that piles up beyond its limit, and
  // meanwhile the launcher holds back the program (it keeps what the page
  // has not asked for yet).
  private async readLoop(showing: Showing, id: string): Promise<void> {
    let offset = 0;
    let drawn: Promise<void> = Promise.resolve();
    for (;;) {
      const read = this.calls.Read(id, offset);
      showing.read = read;
      let output: Output;
      try {
        output = await read;
      } catch {
        break;
      }
      if (!showing.live) return;
      if (output.data) {
        const before = drawn;
        drawn = showing.emulator.write(decodeBase64(output.data));
        await before;
        if (!showing.live) return;
      }
      offset = output.next;
      if (output.ended) break;
    }
    if (!showing.live) return;
    showing.read = undefined;
    showing.emulator.setInputEnabled(false);
    this.set({ phase: "ended" });
  }

  private retire(): void {
    const showing = this.showing;
    if (!showing) return;
    this.showing = null;
    showing.live = false;
    showing.read?.cancel();
    for (const fn of showing.unsubscribe) fn();
    showing.emulator.dispose();
  }

  private set(state: TerminalState): void {
    this.state = state;
    for (const fn of this.listeners) fn();
  }
}
