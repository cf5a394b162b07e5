import { Copy } from "lucide-react";
import { useRef, useState } from "react";

import { messageOf } from "../bridge/errors";
import { copyText } from "../lib/clipboard";
import { reportFailure } from "../lib/report";
import { Alert } from "./alert";
import { Button } from "./button";

export const supportReportTexts = {
  copy: "Copy support report",
  copyLarge: "Copy for support",
  collecting: "Collecting…",
  copied: "Copied",
  done: "Details copied. Paste them into your message to support.",
  collectFailed: "Could not collect the report. Try again.",
  copyFailed: "Could not copy. Select and copy the report below.",
  reportLabel: "Support report",
};

type Outcome =
  | { kind: "none" }
  | { kind: "copied" }
  | { kind: "collect-failed"; details: string }
  | { kind: "copy-failed"; details: string; report: string };

export interface SupportReportControlProps {
  // Collects the report through the screen's service call.
  collect: () => Promise<string>;
  // The large form ("Copy for support") of the error screens.
  large?: boolean;
  // Called once a report was collected, for a screen that refreshes then.
  onCollected?: () => void;
  className?: string;
}

// Collects a support report and puts it on the clipboard; when the clipboard
// fails, the report is shown to copy by hand. One run at a time.
export function SupportReportControl({ collect, large = false, onCollected, className }: SupportReportControlProps) {
  const [collecting, setCollecting] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>({ kind: "none" });
  const running = useRef(false);

  const run = async () => {
    if (running.current) return;
    running.current = true;
    setCollecting(true);
    setOutcome({ kind: "none" });
    try {
      let report: string;
      try {
        report = await collect();
      } catch (err) {
        reportFailure("collect-support-report", err);
        setOutcome({ kind: "collect-failed", details: messageOf(err) });
        return;
      }
      onCollected?.();
      try {
        await copyText(report);
        setOutcome({ kind: "copied" });
      } catch (err) {
        // copyText has reported it as "copy".
        reportFailure("copy-support-report", err);
        setOutcome({ kind: "copy-failed", details: messageOf(err), report });
      }
    } finally {
      running.current = false;
      setCollecting(false);
    }
  };

  const label = collecting
    ? supportReportTexts.collecting
    : outcome.kind === "copied"
      ? supportReportTexts.copied
      : large
        ? supportReportTexts.copyLarge
        : supportReportTexts.copy;

  return (
    <div className={className ?? "flex flex-col gap-2"}>
      <Button
        variant={large ? "primary" : "secondary"}
        size={large ? "lg" : "default"}
        wide={large}
        disabled={collecting}
        onClick={() => void run()}
      >
        <Copy aria-hidden="true" className="size-4" />
        {/* As wide as its longest label, so that "Copied" moves nothing. */}
        <span
          data-widest={large ? supportReportTexts.copyLarge : supportReportTexts.copy}
          className="inline-grid justify-items-center *:[grid-area:1/1] after:invisible after:[grid-area:1/1] after:content-[attr(data-widest)]"
        >
          <span>{label}</span>
        </span>
      </Button>
      {outcome.kind === "copied" ? <Alert tone="success" message={supportReportTexts.done} /> : null}
      {outcome.kind === "collect-failed" ? (
        <Alert tone="error" message={supportReportTexts.collectFailed} details={outcome.details} />
      ) : null}
      {outcome.kind === "copy-failed" ? (
        <>
          <Alert tone="error" message={supportReportTexts.copyFailed} details={outcome.details} />
          <textarea
            readOnly
            aria-label={supportReportTexts.reportLabel}
            value={outcome.report}
            onFocus={(e) => e.currentTarget.select()}
            rows={8}
            className="w-full rounded-md border bg-card p-2 font-mono text-xs"
          />
        </>
      ) : null}
    </div>
  );
}
