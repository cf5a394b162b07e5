import "./index.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";

import { Root } from "./shell/root";

const element = document.getElementById("root");
if (element) {
  createRoot(element).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
