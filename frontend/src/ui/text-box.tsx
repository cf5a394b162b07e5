import { useRender } from "@base-ui/react/use-render";
import { cva, type VariantProps } from "class-variance-authority";

import { cn } from "../lib/cn";

const textBoxVariants = cva("font-mono text-xs whitespace-pre-wrap break-words select-text", {
  variants: {
    variant: {
      // A scrolling panel of its own, as the log is shown.
      boxed: "overflow-auto rounded-md border border-border bg-card p-3",
      // Inside another control, as an error's details are.
      plain: "",
    },
  },
  defaultVariants: { variant: "boxed" },
});

export type TextBoxProps = Omit<useRender.ComponentProps<"pre">, "className"> &
  VariantProps<typeof textBoxVariants> & { className?: string };

// Preformatted text the user can select and copy.
export function TextBox({ render, ref, className, variant, ...props }: TextBoxProps) {
  return useRender({
    defaultTagName: "pre",
    render,
    ref,
    props: { ...props, className: cn(textBoxVariants({ variant }), className) },
  });
}
