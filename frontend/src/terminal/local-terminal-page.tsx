import { ArrowLeft } from "lucide-react";

import type { LocalModel } from "../local/model";
import { Button } from "../ui/button";
import { Text } from "../ui/text";

export const terminalPageTexts = { title: "Terminal", back: "Back" };

export interface LocalTerminalPageProps {
  model: LocalModel;
}

// The terminal page of this computer: a shell inside Wintrope's container.
export function LocalTerminalPage({ model }: LocalTerminalPageProps) {
  return (
    <section className="flex h-full flex-col gap-4">
      <header className="flex items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => model.setTerminalOpen(false)}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {terminalPageTexts.back}
        </Button>
        <Text render={<h1 />} size="base" weight="semibold">
          {terminalPageTexts.title}
        </Text>
      </header>
    </section>
  );
}
