// Reads of the launcher log for tests: each read waits until the test
// answers it, in any order.
import { CancelledError, type Call } from "../bridge/client";
import type { Recent } from "../bridge/generated";

export interface PendingRead {
  resolve: (r: Recent) => void;
  reject: (e: unknown) => void;
  cancelled: boolean;
}

export class LogReads {
  readonly pending: PendingRead[] = [];

  read = (): Call<Recent> => {
    let entry!: PendingRead;
    const p = new Promise<Recent>((resolve, reject) => {
      entry = { resolve, reject, cancelled: false };
    });
    this.pending.push(entry);
    return Object.assign(p, {
      cancel: () => {
        entry.cancelled = true;
        entry.reject(new CancelledError());
      },
    });
  };
}

export const logPath = "/home/u/.wintrope/logs/launcher.log";

export function recent(text: string, earlier = false): Recent {
  return { text, earlier, path: logPath };
}
