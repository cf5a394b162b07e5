import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";

import { messageOf } from "../bridge/errors";
import { Alert } from "../ui/alert";
import { Text } from "../ui/text";
import { TextBox } from "../ui/text-box";
import { LogModel, type LogState } from "./log-model";

export const logTexts = {
  label: "Launcher log",
  waiting: "…",
  empty: "Nothing logged yet.",
  failed: "Could not read Launcher’s log. Launcher tries again shortly.",
};

// How close to the bottom the reader must be for new lines to keep the box
// scrolled to the end.
const stickPx = 16;

export interface LogViewProps {
  // The reads of the log; a model of its own by default.
  model?: LogModel;
  // The box's size where the view does not fill its column.
  boxClassName?: string;
}

export function LogView({ model: given, boxClassName = "min-h-40 flex-1" }: LogViewProps) {
  const [model] = useState(() => given ?? new LogModel());
  const state = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const box = useRef<HTMLPreElement>(null);
  const atBottom = useRef(true);
  // What the box showed after the last change, to keep a reader's place.
  const shown = useRef<Shown | null>(null);

  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  const failed = state.error !== undefined;
  const text = shownText(state);

  // New text keeps the reader at the end while they were there; the box
  // that comes back after a failure starts at the end as well.
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) {
      shown.current = null;
      return;
    }
    if (atBottom.current) el.scrollTop = el.scrollHeight;
    else if (shown.current) keepPlace(el, shown.current, text);
    shown.current = { text, height: el.scrollHeight };
  }, [text, failed]);

  const onScroll = () => {
    const el = box.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= stickPx;
  };

  return (
    <section className="flex min-h-0 flex-1 flex-col gap-2" aria-label={logTexts.label}>
      <div className="flex flex-wrap items-baseline gap-x-2">
        <Text weight="medium">{logTexts.label}</Text>
        {state.recent ? (
          <Text size="xs" tone="muted" className="min-w-0 wrap-anywhere">
            {state.recent.path}
          </Text>
        ) : null}
      </div>
      {failed ? (
        <Alert tone="error" message={logTexts.failed} details={messageOf(state.error)} />
      ) : (
        <TextBox ref={box} onScroll={onScroll} data-testid="log-text" className={boxClassName}>
          {text}
        </TextBox>
      )}
    </section>
  );
}

// The box's text: "…" before the first answer, a cut log marked at its start.
function shownText({ recent }: LogState): string {
  if (!recent) return logTexts.waiting;
  if (recent.text === "") return logTexts.empty;
  return recent.earlier ? `…\n${recent.text}` : recent.text;
}

interface Shown {
  text: string;
  height: number;
}

const cutMark = "…\n";

// A reader above the end keeps their place: when the log's start was cut to
// make room for new lines, the lines they read moved up by what was cut, so
// the box moves up with them.
function keepPlace(el: HTMLPreElement, before: Shown, now: string): void {
  if (!before.text.startsWith(cutMark) || !now.startsWith(cutMark) || before.text === now) return;
  // The new text goes on from a line of the old one: the old text's lines
  // before it were cut.
  const firstEnd = now.indexOf("\n", cutMark.length);
  if (firstEnd < 0) return;
  const from = before.text.indexOf(now.slice(cutMark.length, firstEnd + 1), cutMark.length);
  if (from <= cutMark.length || before.text[from - 1] !== "\n") return;
  const kept = before.text.length - from;
  if (now.slice(cutMark.length, cutMark.length + kept) !== before.text.slice(from)) return;

  // Where the kept lines end now: the top of the first new line, or the end
  // of the text.
  const added = cutMark.length + kept;
  let keptEnd: number;
  if (added >= now.length) {
    keptEnd = el.scrollHeight - paddingBottom(el);
  } else {
    const node = el.firstChild;
    if (node?.nodeType !== Node.TEXT_NODE || typeof document.createRange !== "function") return;
    const range = document.createRange();
    range.setStart(node, added);
    range.setEnd(node, added + 1);
    const rect = range.getClientRects?.()[0];
    if (!rect) return;
    // In the box's scrolled coordinates, which start inside its border.
    keptEnd = rect.top - el.getBoundingClientRect().top - el.clientTop + el.scrollTop;
  }
  // Before, the kept lines ended at the end of the text.
  const cut = before.height - paddingBottom(el) - keptEnd;
  if (cut > 0) el.scrollTop -= cut;
}

function paddingBottom(el: HTMLElement): number {
  return parseFloat(getComputedStyle(el).paddingBottom) || 0;
}
