import type { Deployment } from "./shown-deployment";

// A view the user chose in this run: a deployment, or "start" for the
// chooser.
export type ChosenView = Deployment | "start";

export interface ViewInputs {
  // The local status has been read once.
  statusKnown: boolean;
  // It is fresh (isFresh); meaningful only once known.
  fresh: boolean;
  // The local model is busy.
  busy: boolean;
  // The server list has been read once.
  serversRead: boolean;
  // A server is listed or being added.
  serverExists: boolean;
  // The user's choice in this run, if any.
  choice: ChosenView | null;
  // The tab stored last.
  remembered: Deployment;
}

export type LocalPage = "checking" | "chooser" | "main";

export interface ViewDecision {
  view: ChosenView | null;
  // The tabs "This computer" and "Cloud" show.
  tabs: boolean;
  // The server view is shown (beside a hidden local area when there are tabs).
  showServer: boolean;
  // What the local area shows when it is shown.
  local: LocalPage;
  // Where Back from the setup screens goes; none when it is not offered.
  back: "server" | "start" | null;
}

// What the root shows: the user's choice first; else, with a server, the
// remembered tab when this computer is set up too, or the server view.
export function decideView(i: ViewInputs): ViewDecision {
  const localExists = i.statusKnown && !i.fresh;
  const view: ChosenView | null = i.choice ?? (i.serverExists ? (localExists ? i.remembered : "server") : null);
  const tabs = localExists && i.serverExists && view !== "start";
  let local: LocalPage = "main";
  if (!i.statusKnown || !i.serversRead) local = "checking";
  else if (view === "start" || (view === null && i.fresh && !i.busy)) local = "chooser";
  const back = i.statusKnown && i.fresh && !i.busy ? (i.serverExists ? "server" : "start") : null;
  return { view, tabs, showServer: view === "server", local, back };
}
