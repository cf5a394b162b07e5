// Named events from the launcher, read by long poll while anything listens.
//
//   GET /events           the current number, no events
//   GET /events?after=N   waits up to 25 s for events after N

import { bridgeHeaders } from "./client";

type Listener = (data: unknown) => void;

interface Batch {
  next: number;
  events: { name: string; data: unknown }[];
}

const listeners = new Map<string, Set<Listener>>();
let controller: AbortController | null = null;

const retryDelayMs = 1000;

async function poll(after: number | null, signal: AbortSignal): Promise<Batch> {
  const query = after === null ? "" : `?after=${after}`;
  const response = await fetch(`/events${query}`, { headers: bridgeHeaders(), signal });
  if (!response.ok) throw new Error(`Launcher answered events with HTTP ${response.status}.`);
  return (await response.json()) as Batch;
}

function wait(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    signal.addEventListener("abort", () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

async function loop(signal: AbortSignal): Promise<void> {
  let after: number | null = null;
  while (!signal.aborted) {
    try {
      const batch = await poll(after, signal);
      after = batch.next;
      for (const event of batch.events) {
        for (const fn of listeners.get(event.name) ?? []) fn(event.data);
      }
    } catch {
      if (signal.aborted) return;
      await wait(retryDelayMs, signal);
    }
  }
}

// Calls fn with the data of each later event of that name; the returned
// function stops it. The poll runs only while something listens.
export function onEvent(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) {
    set = new Set();
    listeners.set(name, set);
  }
  set.add(fn);
  if (!controller) {
    controller = new AbortController();
    void loop(controller.signal);
  }
  return () => {
    set.delete(fn);
    if (set.size === 0) listeners.delete(name);
    if (listeners.size === 0 && controller) {
      controller.abort();
      controller = null;
    }
  };
}
