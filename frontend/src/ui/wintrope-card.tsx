import { Wrench } from "lucide-react";
import type { ReactNode } from "react";

import { cn } from "../lib/cn";
import { Button } from "./button";
import { ProgressStrip } from "./progress-strip";
import { Spinner } from "./spinner";

export type CardState = "failed" | "attention" | "running" | "starting" | "stopped" | "disconnected" | "connecting";

type DotTone = "danger" | "success" | "warning" | "neutral" | "info";

// Each state's label and the colour of its dot.
export const cardStates: Record<CardState, { label: string; tone: DotTone }> = {
  failed: { label: "Couldn’t start", tone: "danger" },
  attention: { label: "Needs attention", tone: "danger" },
  running: { label: "Running", tone: "success" },
  starting: { label: "Starting…", tone: "warning" },
  stopped: { label: "Stopped", tone: "neutral" },
  disconnected: { label: "Not connected", tone: "neutral" },
  connecting: { label: "Connecting…", tone: "info" },
};

const dotTones: Record<DotTone, string> = {
  danger: "bg-destructive",
  success: "bg-success",
  warning: "bg-warning",
  neutral: "bg-muted-foreground",
  info: "bg-primary",
};

export const cardTexts = { title: "Wintrope", logo: "Wintrope logo" };

export interface CardAction {
  label: string;
  onClick: () => void;
  disabled?: boolean;
}

export interface WintropeCardProps {
  state: CardState;
  // The running version, beside the title; none when unknown.
  version?: string;
  // Where Wintrope runs, such as "On this computer".
  place: ReactNode;
  // The screen's problem alerts, above the buttons.
  problems?: ReactNode;
  // The wide primary button. It shows a spinner and is disabled while the
  // state is "starting", and a repair icon when it repairs.
  primary?: CardAction & { repairs?: boolean };
  secondary?: CardAction & { tone: "destructive" | "neutral" };
  // Replaces the button row (such as the large support report control).
  actions?: ReactNode;
  // A progress strip with this text in place of the extra content.
  progress?: string;
  // The screen's content under the buttons (such as the update strip).
  extra?: ReactNode;
  note?: ReactNode;
  className?: string;
}

// The heading card of the home screen and of the server page.
export function WintropeCard({
  state,
  version,
  place,
  problems,
  primary,
  secondary,
  actions,
  progress,
  extra,
  note,
  className,
}: WintropeCardProps) {
  const { label, tone } = cardStates[state];
  const starting = state === "starting";
  return (
    <section aria-label={cardTexts.title} className={cn("flex flex-col gap-4 rounded-lg border bg-card p-5 text-card-foreground", className)}>
      <div className="flex items-center gap-3">
        <img src="/wintrope-logo.png" alt={cardTexts.logo} className="size-10 shrink-0" />
        <div className="min-w-0 flex-1">
          <h2 className="flex items-baseline gap-2">
            <span className="text-lg font-semibold">{cardTexts.title}</span>
            {version ? <span className="text-sm text-muted-foreground">{version}</span> : null}
          </h2>
          {/* The separating dot goes with the place, so that a place that
              wraps to a line of its own takes it along. */}
          <p className="flex flex-wrap items-center gap-x-1.5 text-sm text-muted-foreground" data-card-state={state}>
            <span className="inline-flex items-center gap-1.5">
              <span aria-hidden="true" className={cn("size-2 rounded-full", dotTones[tone], state === "running" && "animate-pulse")} />
              <span className="text-foreground">{label}</span>
            </span>
            <span className="min-w-0" data-card-place="">
              <span aria-hidden="true">· </span>
              <span className="wrap-anywhere">{place}</span>
            </span>
          </p>
        </div>
      </div>
      {problems ? <div className="flex flex-col gap-2">{problems}</div> : null}
      {actions ?? (primary || secondary ? (
        <div className="flex gap-2">
          {primary ? (
            <Button size="lg" wide className="flex-1" onClick={primary.onClick} disabled={primary.disabled || starting}>
              {starting ? <Spinner /> : primary.repairs ? <Wrench aria-hidden="true" className="size-4" /> : null}
              {primary.label}
            </Button>
          ) : null}
          {secondary ? (
            <Button
              size="lg"
              variant={secondary.tone === "destructive" ? "destructive" : "secondary"}
              onClick={secondary.onClick}
              disabled={secondary.disabled}
            >
              {secondary.label}
            </Button>
          ) : null}
        </div>
      ) : null)}
      {progress ? <ProgressStrip text={progress} /> : extra}
      {note ? <p className="text-sm text-muted-foreground">{note}</p> : null}
    </section>
  );
}
