import { LoaderCircle } from "lucide-react";

import { cn } from "../lib/cn";

// A turning circle beside a text that says what runs; hidden from readers,
// who get that text.
export function Spinner({ className }: { className?: string }) {
  return <LoaderCircle aria-hidden="true" className={cn("size-4 shrink-0 animate-spin", className)} />;
}
