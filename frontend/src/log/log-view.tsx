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
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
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
          <Text size="xs" tone="muted" truncate>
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
