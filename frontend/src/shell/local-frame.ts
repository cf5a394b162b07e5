// What the root needs of this computer's side: the local model's state, its
// image check, and the pages that the local screens draw. The root takes it
// as props, so that the frame stands without the screens.

import type { ReactNode } from "react";

// The part of the local status (DeploymentService.Status) that the root
// reads. The full record satisfies it.
export interface FrameStatus {
  installed: unknown;
  prepared: unknown;
  imageID: string;
  canApply: boolean;
  containerState: string;
  launcherVersion: string;
  setup?: { active: boolean } | null;
}

// The answer of DeploymentService.CheckForUpdates, as far as the frame reads it.
export interface FrameImageUpdate {
  release?: { version: string } | null;
  available: boolean;
}

export interface LocalFrameSnapshot<S extends FrameStatus = FrameStatus> {
  // The last status read; null before the first answer.
  status: S | null;
  // The last status poll failed.
  unreachable: boolean;
  // An action runs (the local model's own rule).
  busy: boolean;
  // Which page of this computer is open over the main page.
  advancedOpen?: boolean;
  terminalOpen?: boolean;
}

// Where an image check was asked from: its failure shows there.
export type CheckPlace = "footer" | "dialog";

export interface LocalFrameModel<S extends FrameStatus = FrameStatus, U extends FrameImageUpdate = FrameImageUpdate> {
  subscribe(listener: () => void): () => void;
  getSnapshot(): LocalFrameSnapshot<S>;
  // Checks for a newer Wintrope image now: resolves with the check's result,
  // rejects with its failure.
  checkImageUpdate(place: CheckPlace): Promise<U>;
}

export interface LocalPageProps {
  // Back from the setup screens; absent when the root offers none.
  onBack?: () => void;
}

export type RenderLocalPage = (props: LocalPageProps) => ReactNode;

// Fresh: nothing of Wintrope on this computer yet, and nothing to say why.
export function isFresh(status: FrameStatus): boolean {
  return (
    !status.installed &&
    !status.prepared &&
    status.imageID === "" &&
    !status.canApply &&
    !status.setup?.active &&
    status.containerState !== "unavailable"
  );
}
