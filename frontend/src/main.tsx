import "./index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { LogPage } from "./shell/log-page";

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <LogPage />
    </StrictMode>,
  );
}
