import { useSyncExternalStore } from "react";

import type { LocalModel, LocalSnapshot } from "./model";

export function useLocal(model: LocalModel): LocalSnapshot {
  return useSyncExternalStore(model.subscribe, model.getSnapshot);
}
