import { useState, useSyncExternalStore, type ReactNode } from "react";

import { Frame } from "../ui/frame";
import { LostContactBanner } from "../ui/lost-contact-banner";
import { PageFrame } from "../ui/page-frame";
import { Spinner } from "../ui/spinner";
import type { UpdateModel, UpdateSnapshot } from "../updates/model";
import { LauncherUpdateDialog } from "../updates/update-dialog";
import { LauncherUpdateNotice } from "../updates/update-notice";
import { Chooser } from "./chooser";
import { Footer } from "./footer";
import { isFresh, type LocalFrameModel, type RenderLocalPage } from "./local-frame";
import { noServers, type ServerListModel } from "./server-list";
import { readShownDeployment, rememberShownDeployment, type Deployment } from "./shown-deployment";
import { DeploymentPanel, DeploymentTabs, type Tab } from "./tabs";
import { decideView, type ChosenView } from "./view";

export const rootTexts = {
  checking: "Checking setup…",
  tabs: [
    { key: "computer", label: "This computer" },
    { key: "server", label: "Cloud" },
  ] as const satisfies readonly Tab<Deployment>[],
};

export interface LocalAdvancedProps {
  // Switches to the server view: given while no server exists and the root
  // offers a server view.
  onAddServer?: () => void;
}

export interface ServerViewHooks {
  // Leaving the server wizard from its first step.
  onLeave: () => void;
  // The shown server was removed and forgotten: the chosen view is cleared.
  onForgotten: () => void;
  // The root's tabs are shown.
  compact: boolean;
  // The footer of the main pages, with the screen's "Advanced" button.
  footer: (advanced?: ReactNode) => ReactNode;
  // Switches to this computer; given while nothing is set up here.
  addLocal?: () => void;
}

export interface RootProps {
  // This computer's model: its status, busy flag and image check.
  local: LocalFrameModel;
  // The setup or home screen of this computer.
  renderLocalPage: RenderLocalPage;
  // The local confirmation dialog, floating above every page.
  renderLocalDialog?: () => ReactNode;
  // The server list; without one it is read and empty.
  servers?: ServerListModel;
  // The server wizard and page; without them no server can be chosen.
  renderServerView?: (hooks: ServerViewHooks) => ReactNode;
  // Opens this computer's Advanced page (leaving the server wizard while
  // this computer is set up).
  openLocalAdvanced?: () => void;
  // This computer's Advanced and terminal pages, shown over the main page
  // while the local model says they are open.
  renderLocalAdvanced?: (props: LocalAdvancedProps) => ReactNode;
  renderLocalTerminal?: () => ReactNode;
  // The footer's "Advanced" button of the main page.
  localAdvancedButton?: ReactNode;
  // The launcher's own update: its notice at the bottom of every page, its
  // dialog above them, and its half of the footer's check.
  updates?: UpdateModel;
  // The bottom area under every page (the banners of unconfirmed cloud
  // servers).
  bottom?: ReactNode;
}

const noUpdates = { subscribe: () => () => undefined, getSnapshot: () => null };

// The interface's frame: decides between this computer and a server, and
// shows the page of the chosen one.
export function Root({
  local,
  renderLocalPage,
  renderLocalDialog,
  servers = noServers,
  renderServerView,
  renderLocalAdvanced,
  renderLocalTerminal,
  localAdvancedButton,
  openLocalAdvanced,
  updates,
  bottom,
}: RootProps) {
  const snapshot = useSyncExternalStore(local.subscribe, local.getSnapshot);
  const updateSource: { subscribe: (fn: () => void) => () => void; getSnapshot: () => UpdateSnapshot | null } = updates ?? noUpdates;
  const updateSnap = useSyncExternalStore(updateSource.subscribe, updateSource.getSnapshot);
  const launcherCheck = updates && updateSnap?.status?.enabled ? updates.launcherCheck : undefined;
  const updatesBusy = updateSnap !== null && (updateSnap.busy || updateSnap.checking);
  const list = useSyncExternalStore(servers.subscribe, servers.getSnapshot);
  const [remembered] = useState(() => readShownDeployment());
  const [choice, setChoice] = useState<ChosenView | null>(null);

  const status = snapshot.status;
  const decision = decideView({
    statusKnown: status !== null,
    fresh: status !== null && isFresh(status),
    busy: snapshot.busy,
    serversRead: list.read,
    serverExists: list.exists,
    choice,
    remembered,
  });

  const choose = (view: Deployment) => {
    rememberShownDeployment(view);
    setChoice(view);
  };
  const back = decision.back;
  const showLocal = !decision.showServer || decision.tabs;
  const showServer = renderServerView !== undefined && (decision.showServer || decision.tabs);

  let page: ReactNode;
  let mainPage = true;
  if (status !== null && snapshot.terminalOpen && renderLocalTerminal) {
    page = renderLocalTerminal();
    mainPage = false;
  } else if (status !== null && snapshot.advancedOpen && renderLocalAdvanced) {
    const offerServer = renderServerView !== undefined && !list.exists;
    page = renderLocalAdvanced({ onAddServer: offerServer ? () => choose("server") : undefined });
    mainPage = false;
  } else if (decision.local === "checking") {
    page = (
      <p role="status" className="flex items-center gap-2 text-sm text-muted-foreground">
        <Spinner />
        {rootTexts.checking}
      </p>
    );
  } else if (decision.local === "chooser") {
    page = <Chooser onChoose={choose} offerServer={renderServerView !== undefined} />;
  } else {
    page = renderLocalPage({ onBack: back ? () => setChoice(back) : undefined });
  }

  // With tabs, each view is a tab's panel; else the one shown is all there is.
  const area = (key: Deployment, hidden: boolean, content: ReactNode) =>
    decision.tabs ? (
      <DeploymentPanel value={key} className="min-h-0 flex-1" data-area={key}>
        {content}
      </DeploymentPanel>
    ) : (
      <div hidden={hidden} className="min-h-0 flex-1" data-area={key}>
        {content}
      </div>
    );
  const localView = showLocal ? (
    <PageFrame
      banners={snapshot.unreachable ? <LostContactBanner subject="computer" /> : undefined}
      footer={
        status !== null && mainPage ? (
          <Footer
            version={status.launcherVersion}
            localBusy={snapshot.busy}
            checkImage={(place) => local.checkImageUpdate(place)}
            launcherCheck={launcherCheck}
            updatesBusy={updatesBusy}
            advanced={localAdvancedButton}
          />
        ) : undefined
      }
    >
      {page}
    </PageFrame>
  ) : null;
  const serverView = showServer
    ? renderServerView({
          onLeave: () => {
            if (status !== null && !isFresh(status)) {
              openLocalAdvanced?.();
              choose("computer");
            } else setChoice("start");
          },
          onForgotten: () => setChoice(null),
          compact: decision.tabs,
          addLocal: status !== null && isFresh(status) ? () => choose("computer") : undefined,
          footer: (advanced) => (
            <Footer
              version={status?.launcherVersion}
              localBusy={snapshot.busy}
              checkImage={(place) => local.checkImageUpdate(place)}
              launcherCheck={launcherCheck}
              updatesBusy={updatesBusy}
              advanced={advanced}
            />
          ),
        })
    : null;
  const areas = (
    <>
      {localView ? area("computer", decision.showServer, localView) : null}
      {serverView ? area("server", !decision.showServer, serverView) : null}
    </>
  );

  return (
    <Frame className="flex h-screen flex-col">
      {decision.tabs ? (
        <DeploymentTabs
          tabs={rootTexts.tabs}
          chosen={decision.showServer ? "server" : "computer"}
          onChoose={choose}
          className="flex min-h-0 flex-1 flex-col"
          barClassName="px-5 pt-3"
        >
          {areas}
        </DeploymentTabs>
      ) : (
        areas
      )}
      {/* However many banners there are, the page keeps two thirds of the
          window: past a third, the bottom area scrolls. The launcher's
          update notice comes first, so that banners never push it out of
          sight. */}
      {bottom || updates ? (
        <div data-area="bottom" className="max-h-[33vh] shrink-0 overflow-y-auto">
          {updates ? <LauncherUpdateNotice model={updates} /> : null}
          {bottom}
        </div>
      ) : null}
      {renderLocalDialog?.()}
      {updates ? <LauncherUpdateDialog model={updates} localBusy={snapshot.busy} /> : null}
    </Frame>
  );
}
