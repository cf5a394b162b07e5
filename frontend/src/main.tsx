import "./index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { DeploymentService } from "./bridge/generated";
import { LocalConfirmation } from "./local/confirmation";
import { LocalPage } from "./local/local-page";
import { LocalModel } from "./local/model";
import { Root } from "./shell/root";

// This computer's model lives as long as the page: the root reads it from
// the first status on, whichever view it shows.
const local = new LocalModel({ services: DeploymentService });
local.start();

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <Root
        local={local}
        renderLocalPage={(props) => <LocalPage model={local} {...props} />}
        renderLocalDialog={() => <LocalConfirmation model={local} />}
      />
    </StrictMode>,
  );
}
