import { ArrowLeft } from "lucide-react";

import { Button } from "../ui/button";
import { Text } from "../ui/text";
import type { LocalModel } from "./model";

export const advancedTexts = { title: "Advanced", back: "Back" };

export interface AdvancedPageProps {
  model: LocalModel;
}

// This computer's Advanced page.
export function AdvancedPage({ model }: AdvancedPageProps) {
  return (
    <section className="flex flex-col gap-4">
      <header className="flex items-center gap-2">
        <Button variant="ghost" size="sm" onClick={() => model.setAdvancedOpen(false)}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {advancedTexts.back}
        </Button>
        <Text render={<h1 />} size="base" weight="semibold">
          {advancedTexts.title}
        </Text>
      </header>
    </section>
  );
}
