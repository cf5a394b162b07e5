import { Monitor, Server } from "lucide-react";
import { useState, type ReactNode } from "react";

import { cn } from "../lib/cn";
import { Button } from "../ui/button";
import type { Deployment } from "./shown-deployment";

export const chooserTexts = {
  title: "Where should Wintrope run?",
  text: "Your conversations and memory are stored where Wintrope runs.",
  computer: {
    title: "On this computer",
    text: "Your AI agents get a separate workspace on this computer. They can install tools and run software there without changing your computer’s own setup. Your data stays here.",
  },
  server: {
    title: "On your own server",
    text: "Use Wintrope from anywhere, even when this computer is off.",
    chips: ["Hetzner", "DigitalOcean", "Your own server"],
  },
  continue: "Continue",
};

function ChoiceCard({
  value,
  chosen,
  onChoose,
  icon,
  title,
  children,
}: {
  value: Deployment;
  chosen: boolean;
  onChoose: (value: Deployment) => void;
  icon: ReactNode;
  title: string;
  children: ReactNode;
}) {
  return (
    <label
      className={cn(
        "flex cursor-pointer gap-3 rounded-lg border bg-card p-4 text-card-foreground has-[:focus-visible]:ring-2 has-[:focus-visible]:ring-ring",
        chosen && "border-primary ring-1 ring-primary",
      )}
    >
      <input type="radio" name="deployment" value={value} checked={chosen} onChange={() => onChoose(value)} className="sr-only" />
      <span className="mt-0.5 text-primary">{icon}</span>
      <span className="flex flex-col gap-1">
        <span className="font-medium">{title}</span>
        <span className="text-sm text-muted-foreground">{children}</span>
      </span>
    </label>
  );
}

export interface ChooserProps {
  // Continue with the chosen view.
  onChoose: (view: Deployment) => void;
  // Offers "On your own server"; false while this build cannot add one.
  offerServer: boolean;
}

// The first screen on a fresh computer: where Wintrope should run.
export function Chooser({ onChoose, offerServer }: ChooserProps) {
  const [chosen, setChosen] = useState<Deployment>("computer");
  return (
    <section className="flex flex-col gap-4" aria-labelledby="chooser-title">
      <img src="/wintrope-logo.png" alt="Wintrope logo" className="size-12" />
      <div className="flex flex-col gap-1">
        <h1 id="chooser-title" className="text-xl font-semibold">
          {chooserTexts.title}
        </h1>
        <p className="text-sm text-muted-foreground">{chooserTexts.text}</p>
      </div>
      <div role="radiogroup" aria-labelledby="chooser-title" className="flex flex-col gap-3">
        <ChoiceCard value="computer" chosen={chosen === "computer"} onChoose={setChosen} icon={<Monitor aria-hidden="true" className="size-5" />} title={chooserTexts.computer.title}>
          {chooserTexts.computer.text}
        </ChoiceCard>
        {offerServer ? (
          <ChoiceCard value="server" chosen={chosen === "server"} onChoose={setChosen} icon={<Server aria-hidden="true" className="size-5" />} title={chooserTexts.server.title}>
            {chooserTexts.server.text}
            <span className="mt-2 flex flex-wrap gap-1.5">
              {chooserTexts.server.chips.map((chip) => (
                <span key={chip} className="rounded-full border px-2 py-0.5 text-xs">
                  {chip}
                </span>
              ))}
            </span>
          </ChoiceCard>
        ) : null}
      </div>
      <Button size="lg" wide onClick={() => onChoose(chosen)}>
        {chooserTexts.continue}
      </Button>
    </section>
  );
}
