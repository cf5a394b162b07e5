import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { byRole, click, render, settle, type Rendered } from "../test/dom";
import { DeploymentTabs, tabsTexts } from "./tabs";

const tabs = [
  { key: "computer", label: "This computer" },
  { key: "server", label: "Cloud" },
] as const;

// Lays the bar out as narrow as `barWidth`, each tab and the More button
// 100 px wide.
function layOut(barWidth: number) {
  vi.spyOn(HTMLElement.prototype, "offsetWidth", "get").mockReturnValue(100);
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(barWidth);
}

describe("DeploymentTabs", () => {
  let view: Rendered | undefined;
  beforeEach(() => vi.restoreAllMocks());
  afterEach(() => {
    view?.unmount();
    vi.restoreAllMocks();
  });

  const shownTabs = () => byRole("tab").map((t) => t.textContent);

  it("shows every tab that fits", () => {
    layOut(220);
    view = render(<DeploymentTabs tabs={tabs} chosen="computer" onChoose={() => undefined} />);
    expect(shownTabs()).toEqual(["This computer", "Cloud"]);
    expect(byRole("button", tabsTexts.moreLabel)).toHaveLength(0);
  });

  it("moves the rest into More, keeping the chosen tab in view", async () => {
    layOut(219);
    const chosen: string[] = [];
    view = render(<DeploymentTabs tabs={tabs} chosen="server" onChoose={(k) => chosen.push(k)} />);
    expect(shownTabs()).toEqual(["Cloud"]);
    const more = byRole("button", tabsTexts.moreLabel)[0]!;
    expect(more.textContent).toBe(tabsTexts.more);
    click(more);
    await settle();
    const items = byRole("menuitem");
    expect(items.map((i) => i.textContent)).toEqual(["This computer"]);
    click(items[0]!);
    expect(chosen).toEqual(["computer"]);
  });
});
