import { Moon, Sun, SunMoon } from "lucide-react";
import { useState } from "react";

import { reportFailure } from "../lib/report";
import { Button } from "../ui/button";
import { applyTheme, nextTheme, readTheme, storeTheme, themeNames, type ThemeChoice } from "./theme";

const icons = { auto: SunMoon, light: Sun, dark: Moon };

function initialTheme(): ThemeChoice {
  try {
    return readTheme();
  } catch (err) {
    reportFailure("read-theme", err);
    return "auto";
  }
}

// Each press moves auto → light → dark → auto, stores the choice and
// applies it at once; a choice that cannot be stored still applies.
export function ThemeToggle() {
  const [choice, setChoice] = useState<ThemeChoice>(initialTheme);
  const next = nextTheme(choice);
  const label = `Theme: ${themeNames[choice]}. Switch to ${themeNames[next]}.`;
  const Icon = icons[choice];
  const press = () => {
    try {
      storeTheme(next);
    } catch (err) {
      reportFailure("remember-theme", err);
    }
    applyTheme(next);
    setChoice(next);
  };
  return (
    <Button variant="ghost" size="icon" aria-label={label} title={label} onClick={press} data-theme-choice={choice}>
      <Icon aria-hidden="true" className="size-4" />
    </Button>
  );
}
