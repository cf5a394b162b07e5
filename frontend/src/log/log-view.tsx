import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";

import { messageOf } from "../bridge/errors";
import { Alert } from "../ui/alert";
import { Text } from "../ui/text";
import { TextBox } from "../ui/text-box";
import { LogModel } from "./log-model";

export const logTexts = {
  label: "Launcher log",
  waiting: "…",
  empty: "Nothing logged yet.",
  failed: "Could not read Launcher’s log. Launcher tries again shortly.",
};

// How close to the bottom the reader must be for new lines to keep the box
// scrolled to the end.
const stickPx = 16;

export function LogView({ model: given }: { model?: LogModel }) {
  const [model] = useState(() => given ?? new LogModel());
  const state = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const box = useRef<HTMLPreElement>(null);
  const atBottom = useRef(true);

  useEffect(() => {
    model.start();
    return () => model.stop();
  }, [model]);

  useLayoutEffect(() => {
    const el = box.current;
    if (el && atBottom.current) el.scrollTop = el.scrollHeight;
  }, [state.recent?.text]);

  const onScroll = () => {
    const el = box.current;
    if (el) atBottom.current = el.scrollHeight - el.scrollTop - el.clientHeight <= stickPx;
  };

  let text = logTexts.waiting;
  if (state.recent) {
    if (state.recent.text === "") text = logTexts.empty;
    else text = state.recent.earlier ? `…\n${state.recent.text}` : state.recent.text;
  }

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
      {state.error !== undefined ? (
        <Alert tone="error" message={logTexts.failed} details={messageOf(state.error)} />
      ) : (
        <TextBox ref={box} onScroll={onScroll} data-testid="log-text" className="min-h-40 flex-1">
          {text}
        </TextBox>
      )}
    </section>
  );
}
