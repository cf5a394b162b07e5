// The cloud servers whose creation was not confirmed, for the banners of
// the bottom area: Servers of the cloud provider service at once and 2 s
// after each answer. A failed read keeps the last list.
import { ChainedPoll } from "../lib/poll";
import type { CloudCalls, CloudServer } from "./service";

export class UnconfirmedServers {
  private list: readonly CloudServer[] = [];
  private readonly listeners = new Set<() => void>();
  private readonly poll: ChainedPoll;
  private sequence = 0;

  constructor(private readonly service: Pick<CloudCalls, "Servers">) {
    this.poll = new ChainedPoll(() => this.read(), 2000);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): readonly CloudServer[] => this.list;

  start(): void {
    this.poll.start();
  }

  stop(): void {
    this.poll.stop();
  }

  // Reads now (after a check or a forgetting).
  refresh(): Promise<void> {
    return this.read();
  }

  private async read(): Promise<void> {
    const seq = ++this.sequence;
    let servers: unknown;
    try {
      servers = await this.service.Servers();
    } catch {
      return;
    }
    if (seq !== this.sequence || !Array.isArray(servers)) return;
    const next = (servers as CloudServer[]).filter((s) => typeof s?.unconfirmed === "string" && s.unconfirmed !== "");
    if (same(next, this.list)) return;
    this.list = next;
    for (const l of this.listeners) l();
  }
}

function same(a: readonly CloudServer[], b: readonly CloudServer[]): boolean {
  return (
    a.length === b.length &&
    a.every((s, i) => {
      const t = b[i];
      return t !== undefined && s.name === t.name && s.cloudProvider === t.cloudProvider && s.unconfirmed === t.unconfirmed && s.deleted === t.deleted;
    })
  );
}
