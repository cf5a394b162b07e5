import { afterEach, describe, expect, it, vi } from "vitest";

import { click, render, settle, stubLauncher, type Rendered } from "../test/dom";
import { ReleaseNotes, releaseNotesTexts } from "./release-notes";

describe("ReleaseNotes", () => {
  let view: Rendered | undefined;
  afterEach(() => {
    view?.unmount();
    vi.unstubAllGlobals();
  });

  it("renders tables and code, shows raw HTML as text, and says when there are no notes", () => {
    view = render(<ReleaseNotes markdown={"| a | b |\n|---|---|\n| 1 | 2 |\n\n```\ncode\n```\n\n<b>bold</b>"} />);
    expect(view.host.querySelector(".changelog table td")?.textContent).toBe("1");
    expect(view.host.querySelector(".changelog pre code")?.textContent).toBe("code\n");
    expect(view.host.querySelector(".changelog b")).toBeNull();
    view.rerender(<ReleaseNotes markdown={"  \n"} />);
    expect(view.host.textContent).toBe(releaseNotesTexts.none);
  });

  it("opens web links through the launcher and leaves other schemes inert", async () => {
    const calls = stubLauncher();
    view = render(<ReleaseNotes markdown={"[site](https://example.com/notes) [mail](mailto:a@example.com) [file](file:///etc/passwd)"} />);
    for (const a of Array.from(view.host.querySelectorAll("a"))) click(a);
    await settle();
    expect(calls).toEqual([["Shell.OpenURL", ["https://example.com/notes"]]]);
  });
});
