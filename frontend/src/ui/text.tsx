import { useRender } from "@base-ui/react/use-render";
import { cva, type VariantProps } from "class-variance-authority";

import { cn } from "../lib/cn";

const textVariants = cva("", {
  variants: {
    size: { xs: "text-xs", sm: "text-sm", base: "text-base" },
    weight: { normal: "font-normal", medium: "font-medium", semibold: "font-semibold" },
    tone: { default: "", muted: "text-muted-foreground" },
    truncate: { true: "truncate", false: "" },
  },
  defaultVariants: { size: "sm", weight: "normal", tone: "default", truncate: false },
});

export type TextProps = Omit<useRender.ComponentProps<"span">, "className"> &
  VariantProps<typeof textVariants> & { className?: string };

// A run of text in one of the interface's sizes, weights and tones: a span,
// or the element that render names (a heading, a paragraph).
export function Text({ render, ref, className, size, weight, tone, truncate, ...props }: TextProps) {
  return useRender({
    defaultTagName: "span",
    render,
    ref,
    props: { ...props, className: cn(textVariants({ size, weight, tone, truncate }), className) },
  });
}
