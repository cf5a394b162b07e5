// The server list as the root reads it. Servers come with the remote server
// service; until a model is given the list is read and empty.

export interface ServerListSnapshot {
  // Both Servers and Adding have answered once (or failed).
  read: boolean;
  // The list has an entry, or a server is being added.
  exists: boolean;
}

export interface ServerListModel {
  subscribe(listener: () => void): () => void;
  getSnapshot(): ServerListSnapshot;
}

const emptySnapshot: ServerListSnapshot = { read: true, exists: false };

export const noServers: ServerListModel = {
  subscribe: () => () => undefined,
  getSnapshot: () => emptySnapshot,
};
