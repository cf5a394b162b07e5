import { ArrowLeft } from "lucide-react";

import { Button } from "../ui/button";
import { Text } from "../ui/text";
import type { CreateEmulator } from "./emulator";
import { TerminalPanel } from "./terminal-panel";
import type { TerminalCalls, TerminalOpener } from "./terminal-session";

export const terminalPageTexts = {
  title: "Terminal",
  back: "Back",
  keepsRunning: " The session keeps running when you go back.",
};

// What each terminal page says it opens.
export const terminalDescriptions = {
  computer: "A shell inside Wintrope on this computer. Sign in to AI tools here with the command Wintrope shows you.",
  serverContainer: "A shell inside Wintrope on your server. Sign in to AI tools here with the command Wintrope shows you.",
  serverHost: (user: string) => `A shell on your server itself as ${user}, outside Wintrope’s container.`,
};

export interface TerminalPageProps {
  description: string;
  opener: TerminalOpener;
  onBack: () => void;
  createEmulator?: CreateEmulator;
  calls?: TerminalCalls;
}

// A terminal page: Back, the title, what the session is, and the panel.
// Going back leaves the session running; End session ends it and goes back.
export function TerminalPage({ description, opener, onBack, createEmulator, calls }: TerminalPageProps) {
  return (
    <section className="flex flex-col gap-4">
      <header className="flex items-center gap-2">
        <Button variant="ghost" size="sm" onClick={onBack}>
          <ArrowLeft aria-hidden="true" className="size-4" />
          {terminalPageTexts.back}
        </Button>
        <Text render={<h1 />} size="base" weight="semibold">
          {terminalPageTexts.title}
        </Text>
      </header>
      <Text tone="muted" render={<p />}>
        {description}
        {terminalPageTexts.keepsRunning}
      </Text>
      <TerminalPanel opener={opener} onEnded={onBack} createEmulator={createEmulator} calls={calls} />
    </section>
  );
}
