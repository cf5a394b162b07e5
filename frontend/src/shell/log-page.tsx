import { LogView } from "../log/log-view";
import { Frame, FrameBar } from "../ui/frame";
import { Text } from "../ui/text";
import { ThemeToggle } from "./theme-toggle";

export const logPageTexts = { title: "Wintrope Launcher", logo: "Wintrope logo" };

// The launcher log on a page of its own: what the window shows until this
// computer's screens are wired into the root.
export function LogPage() {
  return (
    <Frame className="flex h-screen flex-col">
      <FrameBar edge="top" render={<header />} className="flex items-center gap-3 px-4 py-3">
        <img src="/wintrope-logo.png" alt={logPageTexts.logo} className="size-7" />
        <Text render={<h1 />} size="base" weight="semibold">
          {logPageTexts.title}
        </Text>
      </FrameBar>
      <main className="flex min-h-0 flex-1 flex-col p-4">
        <LogView />
      </main>
      <FrameBar edge="bottom" render={<footer />} className="flex items-center justify-end px-4 py-2">
        <ThemeToggle />
      </FrameBar>
    </Frame>
  );
}
