import "./index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { DeploymentService, UpdateService } from "./bridge/generated";
import { CloudProviderService } from "./cloud/service";
import { UnconfirmedBanners } from "./cloud/unconfirmed-banners";
import { UnconfirmedServers } from "./cloud/unconfirmed";
import { AdvancedButton, AdvancedPage } from "./local/advanced-page";
import { LocalConfirmation } from "./local/confirmation";
import { LocalPage } from "./local/local-page";
import { LocalModel } from "./local/model";
import { ServerList } from "./server/server-list";
import { RemoteServerService } from "./server/service";
import { ServerView } from "./server/wizard";
import { Root } from "./shell/root";
import { LocalTerminalPage } from "./terminal/local-terminal-page";
import { UpdateModel } from "./updates/model";

// This computer's model lives as long as the page: the root reads it from
// the first status on, whichever view it shows.
const local = new LocalModel({ services: DeploymentService });
local.start();
const servers = new ServerList(RemoteServerService);
servers.start();
const updates = new UpdateModel({ service: UpdateService, checkImage: (place) => local.checkImageUpdate(place) });
updates.start();
const unconfirmed = new UnconfirmedServers(CloudProviderService);

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <Root
        local={local}
        renderLocalPage={(props) => (
          <LocalPage
            model={local}
            onOpenAdvanced={() => local.setAdvancedOpen(true)}
            onOpenTerminal={() => local.setTerminalOpen(true)}
            {...props}
          />
        )}
        renderLocalAdvanced={(props) => <AdvancedPage model={local} launcher={updates.channel} {...props} />}
        localAdvancedButton={<AdvancedButton onClick={() => local.setAdvancedOpen(true)} />}
        renderLocalTerminal={() => <LocalTerminalPage model={local} />}
        renderLocalDialog={() => <LocalConfirmation model={local} />}
        servers={servers}
        renderServerView={(hooks) => <ServerView service={RemoteServerService} cloud={CloudProviderService} list={servers} {...hooks} />}
        bottom={<UnconfirmedBanners model={unconfirmed} service={CloudProviderService} />}
        openLocalAdvanced={() => local.setAdvancedOpen(true)}
        updates={updates}
      />
    </StrictMode>,
  );
}
