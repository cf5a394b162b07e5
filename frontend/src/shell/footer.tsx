import { useEffect, useRef, useState, type ReactNode } from "react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import type { CheckPlace, FrameImageUpdate } from "./local-frame";
import { ThemeToggle } from "./theme-toggle";
import { checkForUpdates, type LauncherCheck, type UpdateCheckResult } from "./update-check";

export const footerTexts = {
  launcher: "Launcher",
  check: "Check for updates",
  checking: "Checking…",
};

export interface FooterProps {
  // The launcher's version from the local status; none while unknown.
  version?: string;
  // The local deployment is busy: no check then.
  localBusy: boolean;
  checkImage: (place: CheckPlace) => Promise<FrameImageUpdate>;
  // The launcher's own check, where the launcher update service offers one.
  launcherCheck?: LauncherCheck;
  // The launcher update model is busy.
  updatesBusy?: boolean;
  // The screen's "Advanced" button, where it offers one.
  advanced?: ReactNode;
}

// The line under the main pages: the check for updates and its messages,
// the launcher's version and the theme toggle.
export function Footer({ version, localBusy, checkImage, launcherCheck, updatesBusy = false, advanced }: FooterProps) {
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<UpdateCheckResult | null>(null);
  const running = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const check = async () => {
    if (running.current) return;
    running.current = true;
    setChecking(true);
    setResult(null);
    try {
      const outcome = await checkForUpdates("footer", checkImage, launcherCheck);
      if (mounted.current) setResult(outcome);
    } finally {
      running.current = false;
      if (mounted.current) setChecking(false);
    }
  };

  return (
    <footer className="flex flex-col gap-2">
      {result?.failures.map((f) => <Alert key={f.message} tone="error" message={f.message} details={f.details} />)}
      {result?.message ? <Alert tone="success" message={result.message} /> : null}
      <div className="flex flex-wrap items-center gap-x-3 gap-y-1 text-sm text-muted-foreground">
        {version ? (
          <span>
            {footerTexts.launcher} {version}
          </span>
        ) : null}
        <Button variant="link" size="sm" disabled={localBusy || checking || updatesBusy} onClick={() => void check()}>
          {checking ? footerTexts.checking : footerTexts.check}
        </Button>
        <div className="ml-auto flex items-center gap-1">
          {advanced}
          <ThemeToggle />
        </div>
      </div>
    </footer>
  );
}
