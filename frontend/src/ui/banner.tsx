import { cva } from "class-variance-authority";
import { CircleAlert, Info, TriangleAlert, X, type LucideIcon } from "lucide-react";
import type { ReactNode } from "react";

import { cn } from "../lib/cn";
import { Button } from "./button";

export type BannerTone = "info" | "warning" | "danger";

const bannerVariants = cva("flex items-start gap-3 border px-4 py-2 text-sm", {
  variants: {
    tone: {
      info: "border-primary/30 bg-primary/10",
      warning: "border-warning/40 bg-warning/15",
      danger: "border-destructive/40 bg-destructive/10",
    },
  },
});

const iconTones: Record<BannerTone, string> = { info: "text-primary", warning: "text-warning", danger: "text-destructive" };
const defaultIcons: Record<BannerTone, LucideIcon> = { info: Info, warning: TriangleAlert, danger: CircleAlert };

export const bannerTexts = { dismiss: "Dismiss" };

export interface BannerProps {
  tone: BannerTone;
  title: string;
  detail?: string;
  // The tone's own icon unless given.
  icon?: LucideIcon;
  // Buttons at the right, before the dismiss button.
  actions?: ReactNode;
  // Shows a dismiss button.
  onDismiss?: () => void;
  dismissLabel?: string;
  // Makes the title part a button that opens something.
  onOpen?: () => void;
  // How assistive technology announces the banner: "alert" interrupts,
  // "status" waits; none for a banner that is not news.
  announce?: "alert" | "status";
  // A label for the banner as a region (such as "Launcher update").
  label?: string;
  // The detail on one line, cut when too long.
  detailOneLine?: boolean;
  className?: string;
}

// A bar above or below the page.
export function Banner({
  tone,
  title,
  detail,
  icon,
  actions,
  onDismiss,
  dismissLabel = bannerTexts.dismiss,
  onOpen,
  announce,
  label,
  detailOneLine = false,
  className,
}: BannerProps) {
  const Icon = icon ?? defaultIcons[tone];
  const body = (
    <>
      <span className="block font-medium">{title}</span>
      {detail ? <span className={cn("block text-muted-foreground", detailOneLine && "truncate")}>{detail}</span> : null}
    </>
  );
  return (
    <div
      role={announce ?? (label ? "region" : undefined)}
      aria-label={label}
      data-tone={tone}
      className={cn(bannerVariants({ tone }), className)}
    >
      <Icon aria-hidden="true" className={cn("mt-0.5 size-4 shrink-0", iconTones[tone])} />
      {/* The buttons stay beside the text while it keeps a readable width
          (16rem), else they wrap below it. */}
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-3 gap-y-2">
        {onOpen ? (
          <button type="button" onClick={onOpen} data-banner-text="" className="min-w-0 flex-[1_1_16rem] cursor-pointer self-start text-left">
            {body}
          </button>
        ) : (
          <div data-banner-text="" className="min-w-0 flex-[1_1_16rem] self-start">
            {body}
          </div>
        )}
        {actions ? <div className="flex max-w-full flex-wrap items-center gap-2">{actions}</div> : null}
      </div>
      {onDismiss ? (
        <Button variant="ghost" size="icon" aria-label={dismissLabel} title={dismissLabel} onClick={onDismiss} className="-my-1 shrink-0">
          <X aria-hidden="true" className="size-4" />
        </Button>
      ) : null}
    </div>
  );
}
