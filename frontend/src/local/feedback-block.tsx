import { useEffect, useRef } from "react";

import { Alert } from "../ui/alert";
import { feedbackOf, type FeedbackInput } from "./feedback";

// An action's outcome beside the control that started it: the notice of a
// success, or the failure with its details.
export function FeedbackBlock(props: FeedbackInput & { className?: string }) {
  const { notice, error, scroll } = feedbackOf(props);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (scroll) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [scroll, error?.message, error?.details]);
  if (!notice && !error) return null;
  return (
    <div ref={ref} className={props.className ?? "flex flex-col gap-2"}>
      {notice ? <Alert tone="success" message={notice} /> : null}
      {error ? <Alert tone="error" message={error.message} details={error.details} /> : null}
    </div>
  );
}
