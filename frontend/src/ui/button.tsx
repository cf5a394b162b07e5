import { Button as BaseButton } from "@base-ui/react/button";
import { cva, type VariantProps } from "class-variance-authority";

import { cn } from "../lib/cn";

const buttonVariants = cva(
  "inline-flex items-center justify-center gap-2 rounded-md text-sm font-medium transition-colors " +
    "focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:pointer-events-none disabled:opacity-50",
  {
    variants: {
      variant: {
        // Half-transparent blue still reads as a live button on the dark
        // palette, and a grey fill as a live secondary one: there a disabled
        // one keeps a faint tint of its blue with dimmed text.
        primary:
          "bg-primary text-primary-foreground hover:bg-primary/90 dark:disabled:bg-primary/15 dark:disabled:text-muted-foreground/70 dark:disabled:opacity-100",
        secondary: "bg-secondary text-secondary-foreground hover:bg-secondary/80",
        ghost: "hover:bg-accent hover:text-accent-foreground",
        destructive: "bg-destructive text-white hover:bg-destructive/90",
        outline: "border border-input bg-background hover:bg-accent hover:text-accent-foreground",
        link: "text-primary underline-offset-4 hover:underline",
      },
      // Heights are least heights: a label that wraps (large text, a narrow
      // window) makes its button taller rather than spill out of it.
      size: {
        default: "min-h-9 px-4 py-1 text-center",
        sm: "min-h-8 px-3 py-1 text-center",
        icon: "size-8",
        lg: "min-h-11 px-5 py-1.5 text-center text-base",
      },
      wide: { true: "w-full", false: "" },
    },
    // A link of the default size runs in its sentence: the text's own line
    // box, no height or padding of a button's.
    compoundVariants: [{ variant: "link", size: "default", class: "inline min-h-0 px-0 py-0 text-left align-baseline" }],
    defaultVariants: { variant: "primary", size: "default", wide: false },
  },
);

export type ButtonProps = Omit<BaseButton.Props, "className"> &
  VariantProps<typeof buttonVariants> & { className?: string };

export function Button({ className, variant, size, wide, type = "button", ...props }: ButtonProps) {
  return <BaseButton type={type} className={cn(buttonVariants({ variant, size, wide }), className)} {...props} />;
}
