import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { act } from "react";

import { byRole, click, render, settle, type Rendered } from "../test/dom";
import { DeploymentPanel, DeploymentTabs, tabsTexts } from "./tabs";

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

  it("moves between the tabs with the arrow keys, Home and End, choosing each, and names each panel by its tab", async () => {
    const three = [
      { key: "a", label: "First" },
      { key: "b", label: "Second" },
      { key: "c", label: "Third" },
    ] as const;
    let chosen: "a" | "b" | "c" = "a";
    const choices: string[] = [];
    const panels = three.map((t) => (
      <DeploymentPanel key={t.key} value={t.key}>
        {t.label} page
      </DeploymentPanel>
    ));
    const draw = () => (
      <DeploymentTabs
        tabs={three}
        chosen={chosen}
        onChoose={(k) => {
          choices.push(k);
          chosen = k;
          view?.rerender(draw());
        }}
      >
        {panels}
      </DeploymentTabs>
    );
    view = render(draw());
    const press = async (key: string) => {
      await act(async () => {
        document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
      await settle();
    };
    byRole("tab", "First")[0]!.focus();
    const focused = () => document.activeElement?.textContent;
    await press("ArrowRight");
    expect(focused()).toBe("Second");
    await press("End");
    expect(focused()).toBe("Third");
    await press("ArrowLeft");
    expect(focused()).toBe("Second");
    await press("Home");
    expect(focused()).toBe("First");
    expect(choices).toEqual(["b", "c", "b", "a"]);
    const tabpanels = byRole("tabpanel");
    const shown = tabpanels.filter((p) => !p.hidden);
    expect(shown.map((p) => p.textContent)).toEqual(["First page"]);
    expect(document.getElementById(shown[0]!.getAttribute("aria-labelledby") ?? "")?.textContent).toBe("First");
    // The others stay mounted.
    expect(document.body.textContent).toContain("Third page");
  });
});
