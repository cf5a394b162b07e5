import { DeploymentService } from "../bridge/generated";
import type { LocalModel } from "../local/model";
import type { CreateEmulator } from "./emulator";
import { terminalDescriptions, TerminalPage } from "./terminal-page";

export interface LocalTerminalPageProps {
  model: LocalModel;
  createEmulator?: CreateEmulator;
}

// The terminal page of this computer: a shell inside Wintrope's container.
export function LocalTerminalPage({ model, createEmulator }: LocalTerminalPageProps) {
  return (
    <TerminalPage
      description={terminalDescriptions.computer}
      opener={DeploymentService.OpenTerminal}
      onBack={() => model.setTerminalOpen(false)}
      createEmulator={createEmulator}
    />
  );
}
