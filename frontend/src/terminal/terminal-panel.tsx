import { useEffect, useId, useRef, useState, useSyncExternalStore } from "react";

import { cn } from "../lib/cn";
import { isWebAddress, openLink } from "../lib/links";
import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { Text } from "../ui/text";
import type { CreateEmulator, FollowedLink } from "./emulator";
import { showsItsTarget, TerminalSession, type TerminalCalls, type TerminalOpener, type TerminalPhase } from "./terminal-session";
import { createXtermEmulator, terminalBackground } from "./xterm-emulator";

export const terminalPanelTexts = {
  phase: {
    opening: "Opening the Terminal…",
    open: "Session running",
    ended: "Session ended",
  } satisfies Record<TerminalPhase, string>,
  endSession: "End session",
  endedTitle: "The session ended",
  endedText: "Anything still running in it has stopped.",
  startAgain: "Start again",
  linkTitle: "Open this link?",
  linkText: (text: string, target: string) =>
    text.trim() ? `The link reads “${text.trim()}” but opens ${target}` : `The link opens ${target}`,
  openLink: "Open link",
  cancel: "Cancel",
};

export interface TerminalPanelProps {
  // Opens or rejoins the page's session; read once, when the panel is made.
  opener: TerminalOpener;
  // After End session: the page goes back.
  onEnded: () => void;
  // xterm.js unless a test gives its own emulator and calls.
  createEmulator?: CreateEmulator;
  calls?: TerminalCalls;
}

// One terminal session in an emulator: opened each time the panel is
// shown, streamed while it is, and left running in the launcher when the
// panel goes away.
export function TerminalPanel({ opener, onEnded, createEmulator = createXtermEmulator, calls }: TerminalPanelProps) {
  const [asked, setAsked] = useState<FollowedLink | null>(null);
  const [session] = useState(
    () =>
      new TerminalSession({
        opener,
        createEmulator,
        calls,
        onLink: (link) => {
          if (!isWebAddress(link.target)) return;
          if (showsItsTarget(link)) void openLink(link.target);
          else setAsked(link);
        },
      }),
  );
  const state = useSyncExternalStore(session.subscribe, session.getSnapshot);
  const area = useRef<HTMLDivElement>(null);
  const [ending, setEnding] = useState(false);

  useEffect(() => {
    if (area.current) session.show(area.current);
    return () => session.leave();
  }, [session]);

  const endSession = () => {
    if (ending) return;
    setEnding(true);
    void session.endSession().then(onEnded);
  };

  const ended = state.phase === "ended";
  return (
    <section className="flex min-h-0 flex-col gap-2">
      <div className="flex min-h-8 items-center gap-2">
        <span
          aria-hidden="true"
          className={cn(
            "size-2 rounded-full",
            state.phase === "open" ? "animate-pulse bg-success" : "bg-muted-foreground",
          )}
        />
        <Text role="status" className="flex-1">
          {terminalPanelTexts.phase[state.phase]}
        </Text>
        {state.phase === "open" ? (
          <Button variant="outline" size="sm" disabled={ending} onClick={endSession}>
            {terminalPanelTexts.endSession}
          </Button>
        ) : null}
      </div>
      <div className="relative h-[60vh] min-h-48 overflow-hidden rounded-md p-2" style={{ background: terminalBackground }}>
        <div ref={area} data-terminal-area="" className={cn("h-full w-full", ended && "opacity-40")} />
        {ended ? (
          <div className="absolute inset-0 flex items-center justify-center p-4">
            <div className="flex w-full max-w-sm flex-col gap-3 rounded-lg border border-border bg-card p-4 text-card-foreground shadow-lg">
              {state.failure ? (
                <Alert tone="error" message={state.failure.message} details={state.failure.details} />
              ) : (
                <div className="flex flex-col gap-1">
                  <Text weight="semibold" render={<h2 />}>
                    {terminalPanelTexts.endedTitle}
                  </Text>
                  <Text tone="muted" render={<p />}>
                    {terminalPanelTexts.endedText}
                  </Text>
                </div>
              )}
              <Button onClick={() => session.startAgain()}>{terminalPanelTexts.startAgain}</Button>
            </div>
          </div>
        ) : null}
        {asked ? (
          <LinkQuestion
            link={asked}
            onOpen={() => {
              void openLink(asked.target);
              setAsked(null);
              session.focus();
            }}
            onCancel={() => {
              setAsked(null);
              session.focus();
            }}
          />
        ) : null}
      </div>
    </section>
  );
}

// Asks before opening a link whose text is not its address, over the
// terminal it came from. Cancel takes the focus first, so a stray Enter
// opens nothing; Escape cancels.
function LinkQuestion({ link, onOpen, onCancel }: { link: FollowedLink; onOpen: () => void; onCancel: () => void }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const title = useId();
  const text = useId();
  // The press that followed the link may end on the question that it
  // brought up: a pointer's click counts only when it was pressed here.
  const pressedHere = useRef(false);
  const answer = (fn: () => void) => (e: { detail: number }) => {
    if (e.detail === 0 || pressedHere.current) fn();
  };
  useEffect(() => cancel.current?.focus(), [link]);
  return (
    <div className="absolute inset-0 flex items-center justify-center bg-black/40 p-4">
      <div
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={title}
        aria-describedby={text}
        onPointerDown={() => (pressedHere.current = true)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
        className="flex w-full max-w-sm flex-col gap-3 rounded-lg border border-border bg-card p-4 text-card-foreground shadow-lg"
      >
        <Text weight="semibold" render={<h2 id={title} />}>
          {terminalPanelTexts.linkTitle}
        </Text>
        {/* The text shows the address, which may break anywhere. */}
        <Text tone="muted" className="wrap-anywhere" render={<p id={text} />}>
          {terminalPanelTexts.linkText(link.text, link.target)}
        </Text>
        <div className="flex flex-wrap justify-end gap-2">
          <Button ref={cancel} variant="secondary" onClick={answer(onCancel)}>
            {terminalPanelTexts.cancel}
          </Button>
          <Button onClick={answer(onOpen)}>{terminalPanelTexts.openLink}</Button>
        </div>
      </div>
    </div>
  );
}
