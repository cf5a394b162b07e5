import type { ReactNode } from "react";

import { cn } from "../lib/cn";

export interface PageFrameProps {
  // Banners above everything.
  banners?: ReactNode;
  // A step bar or tabs.
  header?: ReactNode;
  footer?: ReactNode;
  // Banners that stay in view at the bottom.
  bottom?: ReactNode;
  className?: string;
  children: ReactNode;
}

// The layout of every page: the main column scrolls; the banners at the
// bottom stay in view.
export function PageFrame({ banners, header, footer, bottom, className, children }: PageFrameProps) {
  return (
    <div className={cn("flex h-full min-h-0 flex-col", className)}>
      {banners ? <div className="flex flex-col">{banners}</div> : null}
      <div className="min-h-0 flex-1 overflow-y-auto">
        {header ? <div className="mx-auto w-full max-w-xl px-5 pt-4">{header}</div> : null}
        <main className="mx-auto flex w-full max-w-xl flex-col gap-4 px-5 py-6">{children}</main>
        {footer ? <div className="mx-auto w-full max-w-xl px-5 pb-4">{footer}</div> : null}
      </div>
      {bottom ? <div className="flex flex-col">{bottom}</div> : null}
    </div>
  );
}
