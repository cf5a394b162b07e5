import { LogView } from "../log/log-view";
import { ThemeToggle } from "./theme-toggle";

// The interface's frame. For now its one page is the launcher log.
export function Root() {
  return (
    <div className="raised flex h-screen flex-col bg-background text-foreground">
      <header className="flex items-center gap-3 border-b border-border px-4 py-3">
        <img src="/wintrope-logo.png" alt="Wintrope logo" className="size-7" />
        <h1 className="text-base font-semibold">Wintrope Launcher</h1>
      </header>
      <main className="flex min-h-0 flex-1 flex-col p-4">
        <LogView />
      </main>
      <footer className="flex items-center justify-end border-t border-border px-4 py-2">
        <ThemeToggle />
      </footer>
    </div>
  );
}
