import { afterEach, describe, expect, it, vi } from "vitest";

import { click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { ReleaseNotes } from "./release-notes";

describe("release notes", () => {
  let view: Rendered | undefined;
  afterEach(() => {
    view?.unmount();
    vi.unstubAllGlobals();
  });

  it("opens web links through the launcher, leaves other links inert and shows raw HTML as text", async () => {
    const calls = stubLauncher();
    view = render(
      <ReleaseNotes markdown={"[notes](https://example.com/n) [mail](mailto:a@example.com)\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n<img src=x onerror=alert(1)>"} />,
    );
    const [web, mail] = Array.from(view.host.querySelectorAll("a"));
    click(web!);
    click(mail!);
    await settle();
    expect(calls).toEqual([["Shell.OpenURL", ["https://example.com/n"]]]);
    expect(view.host.querySelector("table")?.parentElement?.className).toContain("overflow-x-auto");
    expect(view.host.querySelector("img")).toBeNull();
  });
});
