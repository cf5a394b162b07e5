import { WifiOff } from "lucide-react";

import { Banner } from "./banner";

// What could not be refreshed: this computer's status or a server's progress.
export type LostContactSubject = "computer" | "server";

export const lostContactTexts = {
  title: { computer: "Could not refresh Wintrope’s status.", server: "Could not refresh your server’s progress." },
  detail: "Reconnecting to Launcher…",
};

// Shown while the last poll of a status failed; the screen takes it away
// with the next successful poll.
export function LostContactBanner({ subject, className }: { subject: LostContactSubject; className?: string }) {
  return (
    <Banner
      tone="danger"
      announce="alert"
      icon={WifiOff}
      title={lostContactTexts.title[subject]}
      detail={lostContactTexts.detail}
      className={className}
    />
  );
}
