import { useCallback, useEffect, useState } from "react";

import type { CloudCalls, CloudServer } from "./service";

// The cloud record of a remote server (its deployment id), read when the
// server or its provider changes and again on request (after a token save).
// None for a server that no cloud account created, or while unread.
export function useCloudRecord(cloud: Pick<CloudCalls, "Servers"> | undefined, deployment: string, provider: string): [CloudServer | null, () => void] {
  const [record, setRecord] = useState<CloudServer | null>(null);
  const [reads, setReads] = useState(0);
  useEffect(() => {
    if (!cloud || !deployment || !provider) {
      setRecord(null);
      return;
    }
    let live = true;
    cloud.Servers().then(
      (servers) => {
        if (!live) return;
        const found = (Array.isArray(servers) ? servers : []).find((s) => s.deployment === deployment && s.cloudProvider === provider);
        setRecord(found ?? null);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, [cloud, deployment, provider, reads]);
  const reread = useCallback(() => setReads((n) => n + 1), []);
  return [record, reread];
}
