import { Collapsible } from "@base-ui/react/collapsible";
import { useState } from "react";

import { Alert } from "../ui/alert";
import { Button } from "../ui/button";
import { checkTexts } from "./connection-form";
import { ServerDialog } from "./dialog";
import type { HostKey } from "./service";

export const changedKeyTexts = { review: "Review", details: "Technical details", cancel: "Cancel", trust: "Trust and connect" };

// The alert of a host key that changed, and the dialog that trusts it.
export function ChangedKeyAlert({ hostKey, busy, onTrust }: { hostKey: HostKey; busy: boolean; onTrust: (fingerprint: string) => void }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="flex flex-col gap-2">
      <Alert tone="error" message={hostKey.message ?? ""} />
      <div>
        <Button variant="secondary" size="sm" disabled={busy} onClick={() => setOpen(true)}>
          {changedKeyTexts.review}
        </Button>
      </div>
      <ServerDialog
        open={open}
        title={checkTexts.changedTitle}
        description={checkTexts.changedText}
        onClose={() => setOpen(false)}
        actions={
          <>
            <Button variant="secondary" autoFocus onClick={() => setOpen(false)}>
              {changedKeyTexts.cancel}
            </Button>
            <Button
              onClick={() => {
                setOpen(false);
                onTrust(hostKey.fingerprint);
              }}
            >
              {changedKeyTexts.trust}
            </Button>
          </>
        }
      >
        <Collapsible.Root>
          <Collapsible.Trigger className="text-sm underline">{changedKeyTexts.details}</Collapsible.Trigger>
          <Collapsible.Panel className="mt-1 text-sm">
            <p className="wrap-anywhere">
              {hostKey.address} · {hostKey.algorithm}
            </p>
            <code className="break-all select-text">{hostKey.fingerprint}</code>
          </Collapsible.Panel>
        </Collapsible.Root>
      </ServerDialog>
    </div>
  );
}
