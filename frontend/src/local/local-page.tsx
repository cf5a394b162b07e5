import { useCallback, useState } from "react";

import { HomeScreen } from "./home-screen";
import type { LocalSnapshot } from "./model";
import type { Status } from "./records";
import { SetupScreen, type LocalScreenProps } from "./setup-screen";
import { UpdateDialog } from "./update-dialog";
import { useLocal } from "./use-local";

export interface LocalPageProps extends LocalScreenProps {
  onOpenTerminal?: () => void;
}

// This computer's main page: the home screen once Wintrope can be
// maintained here, else the setup screens. The root shows it once the
// status is known.
export function LocalPage({ model, onBack, onOpenAdvanced, onOpenTerminal }: LocalPageProps) {
  const snap = useLocal(model);
  const [updateOpen, setUpdateOpen] = useState(false);
  const closeUpdate = useCallback(() => setUpdateOpen(false), []);
  if (!snap.status) return null;
  const known = snap as LocalSnapshot & { status: Status };
  if (!known.status.view.canMaintain) {
    return <SetupScreen model={model} snap={known} onBack={onBack} onOpenAdvanced={onOpenAdvanced} />;
  }
  return (
    <>
      <HomeScreen
        model={model}
        snap={known}
        updateDialogOpen={updateOpen}
        onOpenUpdate={() => setUpdateOpen(true)}
        onOpenAdvanced={onOpenAdvanced}
        onOpenTerminal={onOpenTerminal}
      />
      <UpdateDialog model={model} snap={snap} open={updateOpen} onClose={closeUpdate} />
    </>
  );
}
