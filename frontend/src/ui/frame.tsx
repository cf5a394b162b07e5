import { useRender } from "@base-ui/react/use-render";
import { cva, type VariantProps } from "class-variance-authority";

import { cn } from "../lib/cn";

// The raised surface that fills the window; "raised" gives its borders and
// muted areas their dark-palette shades.
const frameVariants = cva("raised bg-background text-foreground");

const frameBarVariants = cva("border-border", {
  variants: {
    // The edge of the frame the bar sits on; its border faces the content.
    edge: { top: "border-b", bottom: "border-t" },
  },
});

type FrameElementProps = Omit<useRender.ComponentProps<"div">, "className"> & { className?: string };

export function Frame({ render, ref, className, ...props }: FrameElementProps) {
  return useRender({ render, ref, props: { ...props, className: cn(frameVariants(), className) } });
}

export type FrameBarProps = FrameElementProps & Required<VariantProps<typeof frameBarVariants>>;

// A bar along the top or the bottom edge of the frame: a div, or the element
// that render names (header, footer).
export function FrameBar({ render, ref, className, edge, ...props }: FrameBarProps) {
  return useRender({ render, ref, props: { ...props, className: cn(frameBarVariants({ edge }), className) } });
}
