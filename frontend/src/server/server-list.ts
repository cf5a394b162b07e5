import { ChainedPoll } from "../lib/poll";
import type { ServerListModel as FrameServerList, ServerListSnapshot as FrameSnapshot } from "../shell/server-list";
import type { RemoteServerCalls } from "./service";

export interface ServerListSnapshot extends FrameSnapshot {
  // The source being added ("own", "hetzner", "digitalocean"), or "".
  adding: string;
  count: number;
}

const initial: ServerListSnapshot = { read: false, exists: false, adding: "", count: 0 };

// The root's list of servers: Servers and Adding together, read again 2 s
// after each answer. A failed read keeps the last list.
export class ServerList implements FrameServerList {
  private snapshot = initial;
  private readonly listeners = new Set<() => void>();
  private readonly poll: ChainedPoll;
  private sequence = 0;

  constructor(private readonly service: Pick<RemoteServerCalls, "Servers" | "Adding">) {
    this.poll = new ChainedPoll(() => this.read(), 2000);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getSnapshot = (): ServerListSnapshot => this.snapshot;

  start(): void {
    this.poll.start();
  }

  stop(): void {
    this.poll.stop();
  }

  // Reads now (after adding started or stopped, or a server went).
  refresh(): Promise<void> {
    return this.read();
  }

  private async read(): Promise<void> {
    const seq = ++this.sequence;
    try {
      const [servers, adding] = await Promise.all([this.service.Servers(), this.service.Adding()]);
      if (seq !== this.sequence) return;
      const count = servers?.length ?? 0;
      this.set({ read: true, exists: count > 0 || adding !== "", adding, count });
    } catch {
      if (seq === this.sequence && !this.snapshot.read) this.set({ ...this.snapshot, read: true });
    }
  }

  private set(next: ServerListSnapshot): void {
    const s = this.snapshot;
    if (s.read === next.read && s.exists === next.exists && s.adding === next.adding && s.count === next.count) return;
    this.snapshot = next;
    for (const l of this.listeners) l();
  }
}
