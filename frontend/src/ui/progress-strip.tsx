import { cn } from "../lib/cn";
import { Spinner } from "./spinner";

export interface ProgressStripProps {
  text: string;
  className?: string;
}

// An info status line for work under way: a spinner, the progress text and a
// bar a third as wide as the strip sweeping along its bottom edge (the
// progress-sweep animation in index.css).
export function ProgressStrip({ text, className }: ProgressStripProps) {
  return (
    <div
      role="status"
      className={cn(
        "relative flex items-center gap-2 overflow-hidden rounded-md border border-primary/30 bg-primary/5 px-3 py-2 text-sm",
        className,
      )}
    >
      <Spinner className="text-primary" />
      <span>{text}</span>
      <span aria-hidden="true" className="absolute inset-x-0 bottom-0 h-0.5">
        <span data-progress-sweep="" className="progress-sweep absolute inset-y-0 left-0 w-1/3 bg-primary" />
      </span>
    </div>
  );
}
