import { Collapsible } from "@base-ui/react/collapsible";
import { ChevronRight } from "lucide-react";
import { useLayoutEffect, useRef, useState } from "react";

import { TextBox } from "../ui/text-box";

export const progressDetailsTexts = { toggle: "Progress details", output: "Recent build or download output" };

// The download's recent output, newest at the bottom.
export function ProgressDetails({ output }: { output: string }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLPreElement>(null);
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [output, open]);
  return (
    <Collapsible.Root open={open} onOpenChange={(next) => setOpen(next)} className="flex flex-col gap-2">
      <Collapsible.Trigger className="group flex items-center gap-1 self-start text-sm text-muted-foreground hover:text-foreground">
        <ChevronRight aria-hidden="true" className="size-4 transition-transform group-data-[panel-open]:rotate-90" />
        {progressDetailsTexts.toggle}
      </Collapsible.Trigger>
      <Collapsible.Panel>
        <TextBox ref={box} role="log" aria-label={progressDetailsTexts.output} className="max-h-48">
          {output}
        </TextBox>
      </Collapsible.Panel>
    </Collapsible.Root>
  );
}
