import { afterEach, describe, expect, it, vi } from "vitest";

import { DeploymentService } from "../bridge/generated";
import { Root } from "../shell/root";
import { button, click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { LocalConfirmation } from "./confirmation";
import { actionRequest, runningStatus } from "./fixtures";
import { LocalPage } from "./local-page";
import { LocalModel } from "./model";

// The page as main.tsx wires it, over the real bridge client with the
// launcher's answers stubbed.
describe("this computer in the root", () => {
  let view: Rendered | undefined;
  let model: LocalModel | undefined;
  afterEach(() => {
    model?.stop();
    view?.unmount();
    vi.unstubAllGlobals();
  });

  it("calls the bound methods by name and shows the home screen, the footer and the confirmation", async () => {
    const calls = stubLauncher((name) => {
      if (name === "DeploymentService.Remote") return false;
      if (name === "DeploymentService.Status") return runningStatus();
      if (name === "RemoteServerService.Servers") return [];
      if (name === "DeploymentService.CheckForUpdates") {
        return { changelog: "", channel: "latest", release: runningStatus().installed!.release, available: false };
      }
      return null;
    });
    const local = new LocalModel({ services: DeploymentService });
    model = local;
    local.start();
    view = render(
      <Root
        local={local}
        renderLocalPage={(props) => <LocalPage model={local} {...props} />}
        renderLocalDialog={() => <LocalConfirmation model={local} />}
      />,
    );
    await settle();
    expect(calls.slice(0, 2).map(([name]) => name)).toEqual(["DeploymentService.Remote", "DeploymentService.Status"]);
    expect(document.querySelector("[data-card-state]")?.getAttribute("data-card-state")).toBe("running");
    expect(document.body.textContent).toContain("1.4.0");

    click(button("Stop"));
    await settle();
    click(button("Stop", document.querySelector<HTMLElement>("[role=alertdialog]")!));
    await settle();
    expect(calls).toContainEqual(["DeploymentService.Execute", [actionRequest("stop", { confirmInterruption: true })]]);
  });
});
