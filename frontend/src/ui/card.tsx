import type { ReactNode } from "react";

import { cn } from "../lib/cn";

export interface CardProps {
  title: string;
  // A line under the title.
  subtitle?: ReactNode;
  // Controls at the right of the title, such as a small button.
  action?: ReactNode;
  className?: string;
  children?: ReactNode;
}

// A titled section of a page, as the Advanced pages group their details.
export function Card({ title, subtitle, action, className, children }: CardProps) {
  return (
    <section aria-label={title} className={cn("flex flex-col gap-3 rounded-lg border bg-card p-4 text-card-foreground", className)}>
      <div className="flex flex-wrap items-start justify-between gap-2">
        <div className="flex min-w-0 flex-col gap-0.5">
          <h2 className="text-base font-semibold">{title}</h2>
          {subtitle ? <p className="text-sm text-muted-foreground">{subtitle}</p> : null}
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}
