import { describe, expect, it } from "vitest";

import { fitTabs } from "./fit-tabs";
import { isFresh, type FrameStatus } from "./local-frame";
import { decideView, type ViewDecision, type ViewInputs } from "./view";

const base: ViewInputs = {
  statusKnown: true,
  fresh: true,
  busy: false,
  serversRead: true,
  serverExists: false,
  choice: null,
  remembered: "computer",
};

describe("decideView", () => {
  // Each row: what differs from a read, fresh, idle computer without a server,
  // and the decision.
  it.each<[string, Partial<ViewInputs>, ViewDecision]>([
    ["fresh, no server: the chooser", {}, { view: null, tabs: false, showServer: false, local: "chooser", back: "start" }],
    ["fresh but busy: the setup screens", { busy: true }, { view: null, tabs: false, showServer: false, local: "main", back: null }],
    ["set up, no server: the home or setup screens", { fresh: false }, { view: null, tabs: false, showServer: false, local: "main", back: null }],
    ["status not read yet", { statusKnown: false }, { view: null, tabs: false, showServer: false, local: "checking", back: null }],
    ["server list not read yet", { serversRead: false }, { view: null, tabs: false, showServer: false, local: "checking", back: "start" }],
    ["chose this computer on the chooser", { choice: "computer" }, { view: "computer", tabs: false, showServer: false, local: "main", back: "start" }],
    ["chose a server on the chooser: the wizard, no tabs", { choice: "server" }, { view: "server", tabs: false, showServer: true, local: "main", back: "start" }],
    ["a server and a fresh computer: the server view", { serverExists: true }, { view: "server", tabs: false, showServer: true, local: "main", back: "server" }],
    ["a server, fresh computer set up from its setup screen", { serverExists: true, choice: "computer" }, { view: "computer", tabs: false, showServer: false, local: "main", back: "server" }],
    ["both set up: the remembered computer tab", { serverExists: true, fresh: false }, { view: "computer", tabs: true, showServer: false, local: "main", back: null }],
    ["both set up, Cloud remembered", { serverExists: true, fresh: false, remembered: "server" }, { view: "server", tabs: true, showServer: true, local: "main", back: null }],
    ["both set up, the user's choice wins over the remembered tab", { serverExists: true, fresh: false, remembered: "server", choice: "computer" }, { view: "computer", tabs: true, showServer: false, local: "main", back: null }],
    ["both set up, back at the chooser: no tabs", { serverExists: true, fresh: false, choice: "start" }, { view: "start", tabs: false, showServer: false, local: "chooser", back: null }],
    ["set up, no server, remembered Cloud means nothing", { fresh: false, remembered: "server" }, { view: null, tabs: false, showServer: false, local: "main", back: null }],
  ])("%s", (_what, change, want) => {
    expect(decideView({ ...base, ...change })).toEqual(want);
  });
});

describe("isFresh", () => {
  const fresh: FrameStatus = {
    installed: null,
    prepared: null,
    imageID: "",
    canApply: false,
    containerState: "absent",
    launcherVersion: "1.0.0",
  };
  it.each<[string, Partial<FrameStatus>, boolean]>([
    ["nothing of Wintrope", {}, true],
    ["Docker missing (no container state)", { containerState: "" }, true],
    ["a setup part that is not active", { setup: { active: false } }, true],
    ["an installed image", { installed: { channel: "latest" } }, false],
    ["a prepared image", { prepared: { channel: "latest" } }, false],
    ["a container's image", { imageID: "sha256:1" }, false],
    ["something to apply", { canApply: true }, false],
    ["guided setup under way", { setup: { active: true } }, false],
    ["a container that cannot be checked", { containerState: "unavailable" }, false],
  ])("%s: %s", (_what, change, want) => {
    expect(isFresh({ ...fresh, ...change })).toBe(want);
  });
});

describe("fitTabs", () => {
  // Tabs 100, 80, 120 and 90 wide, a More button 60 wide, 20 apart.
  const widths = [100, 80, 120, 90];
  it.each<[string, number, number | undefined, number[], number[]]>([
    ["all fit exactly", 100 + 80 + 120 + 90 + 3 * 20, undefined, [0, 1, 2, 3], []],
    ["one short: the last goes to More", 449, undefined, [0, 1, 2], [3]],
    ["room for two and More", 100 + 80 + 2 * 20 + 60, undefined, [0, 1], [2, 3]],
    ["the chosen overflowed tab takes the last place that fits", 300, 3, [0, 3], [1, 2]],
    ["a chosen tab that fits stays where it is", 100 + 80 + 2 * 20 + 60, 1, [0, 1], [2, 3]],
    ["a wide chosen tab takes the place of two", 100 + 80 + 2 * 20 + 60, 2, [2], [0, 1, 3]],
    ["too narrow for anything but the chosen tab", 50, 2, [2], [0, 1, 3]],
    ["too narrow and nothing chosen", 50, undefined, [], [0, 1, 2, 3]],
  ])("%s", (_what, available, chosen, visible, overflow) => {
    expect(fitTabs(widths, available, 60, 20, chosen)).toEqual({ visible, overflow });
  });
});
