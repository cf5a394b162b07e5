import { afterEach, describe, expect, it, vi } from "vitest";

import { DeploymentService } from "../bridge/generated";
import type { LocalModel } from "../local/model";
import { button, byRole, click, render, settle, type Rendered } from "../test/dom";
import { textInRange, type CellRange, type FollowedLink } from "./emulator";
import { FakeEmulator } from "./fake-emulator";
import { LocalTerminalPage } from "./local-terminal-page";
import { terminalDescriptions, TerminalPage } from "./terminal-page";
import { terminalPanelTexts } from "./terminal-panel";
import { openFailureText } from "./terminal-session";

// The pages are given fake emulators; xterm.js itself needs a canvas.
vi.mock("./xterm-emulator", () => ({
  createXtermEmulator: () => {
    throw new Error("the tests give their own emulator");
  },
  terminalBackground: "#111113",
}));

// The launcher behind the page's real calls: each call waits until the test
// answers it; cancellations are recorded by call id.
class Launcher {
  readonly calls: { id: string; name: string; args: unknown[]; answer(result: unknown): void; fail(message: string): void }[] =
    [];
  readonly cancelled: string[] = [];

  constructor() {
    vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
      if (url === "/cancel") {
        this.cancelled.push(String(init.body));
        return Promise.resolve(new Response(""));
      }
      const id = (init.headers as Record<string, string>)["X-Call-Id"] ?? "";
      return new Promise<Response>((resolve) => {
        this.calls.push({
          id,
          name: url.replace(/^\/rpc\//, ""),
          args: JSON.parse(String(init.body)) as unknown[],
          answer: (result) => resolve(new Response(JSON.stringify({ ok: true, result }))),
          fail: (message) => resolve(new Response(JSON.stringify({ ok: false, message }))),
        });
      });
    });
  }

  of(name: string) {
    return this.calls.filter((c) => c.name === name);
  }

  last(name: string) {
    const all = this.of(name);
    const c = all[all.length - 1];
    if (!c) throw new Error(`no ${name} call`);
    return c;
  }
}

const emulators: FakeEmulator[] = [];
const createEmulator = (area: HTMLElement, onLink: (link: FollowedLink) => void) => {
  const e = new FakeEmulator(area, 80, 24, onLink);
  emulators.push(e);
  return e;
};
const statusText = () => byRole("status").map((el) => el.textContent);

let view: Rendered | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
  emulators.length = 0;
  vi.unstubAllGlobals();
});

describe("this computer's terminal page", () => {
  it("opens this computer's session, runs it, and going back leaves it running with its read cancelled", async () => {
    const launcher = new Launcher();
    const setTerminalOpen = vi.fn();
    view = render(<LocalTerminalPage model={{ setTerminalOpen } as unknown as LocalModel} createEmulator={createEmulator} />);
    expect(view.host.textContent).toContain(
      `${terminalDescriptions.computer} The session keeps running when you go back.`,
    );
    expect(statusText()).toContain(terminalPanelTexts.phase.opening);
    await settle();
    expect(launcher.of("DeploymentService.OpenTerminal").map((c) => c.args)).toEqual([[80, 24]]);
    launcher.last("DeploymentService.OpenTerminal").answer("t1");
    await settle();
    expect(statusText()).toContain(terminalPanelTexts.phase.open);
    expect(launcher.of("TerminalService.Read").map((c) => c.args)).toEqual([["t1", 0]]);
    button(terminalPanelTexts.endSession);

    const read = launcher.last("TerminalService.Read");
    read.answer({ data: btoa("$ "), next: 2, ended: false });
    await settle();
    expect(emulators[0]!.text()).toBe("$ ");
    emulators[0]!.type("ls\r");
    await settle();
    expect(launcher.last("TerminalService.Write").args).toEqual(["t1", "ls\r"]);

    click(button("Back"));
    expect(setTerminalOpen).toHaveBeenCalledWith(false);
    view.unmount();
    view = undefined;
    expect(launcher.cancelled).toEqual([launcher.last("TerminalService.Read").id]);
    expect(emulators[0]!.disposed).toBe(true);
    expect(launcher.of("TerminalService.End")).toHaveLength(0);
  });
});

describe("the terminal panel", () => {
  // A page of another kind, with an opener of its own (here the local one's
  // call, so the launcher stand-in answers it).
  const page = (onBack = vi.fn()) => (
    <TerminalPage
      description={terminalDescriptions.serverHost("ubuntu")}
      opener={DeploymentService.OpenTerminal}
      onBack={onBack}
      createEmulator={createEmulator}
    />
  );

  it("shows the ended card when the session ends, and Start again opens a new one", async () => {
    const launcher = new Launcher();
    view = render(page());
    expect(view.host.textContent).toContain("A shell on your server itself as ubuntu, outside Wintrope’s container.");
    await settle();
    launcher.last("DeploymentService.OpenTerminal").answer("t1");
    await settle();
    launcher.last("TerminalService.Read").answer({ data: null, next: 0, ended: true });
    await settle();
    expect(statusText()).toContain(terminalPanelTexts.phase.ended);
    expect(view.host.textContent).toContain(terminalPanelTexts.endedTitle);
    expect(view.host.textContent).toContain(terminalPanelTexts.endedText);
    expect(byRole("button", terminalPanelTexts.endSession)).toHaveLength(0);
    expect(emulators[0]!.inputEnabled).toBe(false);

    click(button(terminalPanelTexts.startAgain));
    expect(statusText()).toContain(terminalPanelTexts.phase.opening);
    expect(emulators[0]!.disposed).toBe(true);
    await settle();
    expect(launcher.of("DeploymentService.OpenTerminal")).toHaveLength(2);
    launcher.last("DeploymentService.OpenTerminal").answer("t2");
    await settle();
    expect(statusText()).toContain(terminalPanelTexts.phase.open);
    expect(launcher.last("TerminalService.Read").args).toEqual(["t2", 0]);
  });

  it("shows a failed opening in the card with its details, and Start again tries again", async () => {
    const launcher = new Launcher();
    view = render(page());
    await settle();
    launcher.last("DeploymentService.OpenTerminal").fail("Wintrope’s container is not running");
    await settle();
    const alert = byRole("alert")[0]!;
    expect(alert.textContent).toContain(openFailureText);
    click(button("Details", alert));
    expect(alert.textContent).toContain("Wintrope’s container is not running");
    expect(view.host.textContent).not.toContain(terminalPanelTexts.endedTitle);
    expect(launcher.of("TerminalService.Read")).toHaveLength(0);

    click(button(terminalPanelTexts.startAgain));
    await settle();
    expect(launcher.of("DeploymentService.OpenTerminal")).toHaveLength(2);
  });

  it("End session ends the session in the launcher, then goes back", async () => {
    const launcher = new Launcher();
    const onBack = vi.fn();
    view = render(page(onBack));
    await settle();
    launcher.last("DeploymentService.OpenTerminal").answer("t1");
    await settle();
    click(button(terminalPanelTexts.endSession));
    await settle();
    expect(launcher.of("TerminalService.End").map((c) => c.args)).toEqual([["t1"]]);
    expect(onBack).not.toHaveBeenCalled();
    // A second press while it ends asks nothing more.
    click(button(terminalPanelTexts.endSession));
    launcher.last("TerminalService.End").fail("the terminal session has ended");
    await settle();
    expect(onBack).toHaveBeenCalledTimes(1);
    expect(launcher.of("TerminalService.End")).toHaveLength(1);
  });

  // A link opens through the launcher only when its text is its own
  // address; an OSC 8 link that shows other text asks first, with the
  // address it leads to in view.
  it.each<[string, FollowedLink, "opens" | "asks" | "nothing"]>([
    ["a plain address", { target: "https://example.com/docs", text: "https://example.com/docs" }, "opens"],
    ["an OSC 8 link that shows its address", { target: "https://example.com/", text: "https://example.com/ " }, "opens"],
    ["an OSC 8 link that shows a trusted address", { target: "https://evil.example/login", text: "https://github.com/login" }, "asks"],
    ["an OSC 8 link that shows a word", { target: "https://example.com/a", text: "docs" }, "asks"],
    ["an OSC 8 link that shows nothing", { target: "https://example.com/a", text: "" }, "asks"],
    ["a link to a file", { target: "file:///etc/passwd", text: "notes" }, "nothing"],
  ])("a followed link: %s", async (_what, link, want) => {
    const launcher = new Launcher();
    view = render(page());
    await settle();
    launcher.last("DeploymentService.OpenTerminal").answer("t1");
    await settle();
    emulators[0]!.follow(link);
    await settle();
    const dialog = () => byRole("alertdialog")[0];
    if (want !== "asks") {
      expect(dialog()).toBeUndefined();
      expect(launcher.of("Shell.OpenURL").map((c) => c.args)).toEqual(want === "opens" ? [[link.target]] : []);
      return;
    }
    expect(dialog()!.textContent).toContain(terminalPanelTexts.linkText(link.text, link.target));
    expect(dialog()!.textContent).toContain(link.target);
    await vi.waitFor(() => expect(document.activeElement).toBe(button("Cancel", dialog())));
    expect(launcher.of("Shell.OpenURL")).toHaveLength(0);
    click(button("Cancel", dialog()));
    await settle();
    expect(dialog()).toBeUndefined();
    expect(launcher.of("Shell.OpenURL")).toHaveLength(0);

    emulators[0]!.follow(link);
    await settle();
    click(button(terminalPanelTexts.openLink, dialog()));
    await settle();
    expect(launcher.of("Shell.OpenURL").map((c) => c.args)).toEqual([[link.target]]);
  });
});

describe("the text a link shows", () => {
  const rows = ["$ see docs here", "and more on the", "next line"];
  const cells = (row: number, from: number, to?: number) => rows[row]!.slice(from, to);
  it.each<[string, CellRange, string]>([
    ["within a row", { start: { x: 7, y: 1 }, end: { x: 10, y: 1 } }, "docs"],
    ["across rows", { start: { x: 12, y: 1 }, end: { x: 3, y: 2 } }, "hereand"],
    ["across three rows", { start: { x: 13, y: 2 }, end: { x: 4, y: 3 } }, "thenext"],
  ])("%s", (_what, range, want) => {
    expect(textInRange(cells, range)).toBe(want);
  });
});

