import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { button, byRole, click, render, settle, stubLauncher, type, type Rendered } from "../test/dom";
import { removalTexts } from "./removal";
import { RemovalDialog } from "./removal-dialog";
import { ConnectionForm, formTexts } from "./connection-form";
import { ConnectionModel } from "./connection-model";
import { draft, FakeRemote, fieldFailure, status } from "./fake-remote";
import { ServerPageModel } from "./page-model";
import { ServerList } from "./server-list";
import { RemoteServerService, type SavedConnection } from "./service";
import { SignInPrompt, signInTexts } from "./sign-in";
import { ServerView } from "./wizard";

let view: Rendered | undefined;

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.unstubAllGlobals();
});

const text = () => document.body.textContent ?? "";

// The input of a field by its label text.
function input(label: string): HTMLInputElement | HTMLTextAreaElement {
  const l = Array.from(document.querySelectorAll("label")).find((x) => x.htmlFor && x.textContent?.trim() === label);
  const el = l?.htmlFor ? document.getElementById(l.htmlFor) : null;
  if (!el) throw new Error(`no field ${label}`);
  return el as HTMLInputElement;
}

function has(label: string): boolean {
  return Array.from(document.querySelectorAll("label")).some((x) => x.textContent?.trim() === label);
}

async function mountForm(start: SavedConnection = draft({ address: "203.0.113.7", user: "root" })) {
  const fake = new FakeRemote();
  fake.answers.SaveDraft = () => undefined;
  fake.answers.DescribeSSHKey = () => {
    throw new Error("This is not a private SSH key Launcher can read.");
  };
  const model = new ConnectionModel({ service: fake.service, draft: start, installed: false, onSetupStarted: () => undefined });
  view = render(<ConnectionForm model={model} installed={false} onBack={() => undefined} />);
  await settle();
  return { fake, model };
}

describe("the connection form", () => {
  it("shows the sudo password only for a user other than root", async () => {
    await mountForm();
    expect(has(formTexts.sudo)).toBe(false);
    type(input(formTexts.user), " root ");
    expect(has(formTexts.sudo)).toBe(false);
    type(input(formTexts.user), "ubuntu");
    expect(has(formTexts.sudo)).toBe(true);
  });

  // React would mirror a controlled input's value into its attribute, and
  // so into the page's HTML.
  it("keeps typed secrets out of the page's HTML", async () => {
    const { model } = await mountForm(draft({ address: "203.0.113.7", user: "ubuntu", method: "password" }));
    type(input(formTexts.password), "pw-secret-1");
    type(input(formTexts.sudo), "sudo-secret-2");
    expect(model.getSnapshot().draft.request.password).toBe("pw-secret-1");
    expect(model.getSnapshot().draft.request.sudoPassword).toBe("sudo-secret-2");
    expect((input(formTexts.sudo) as HTMLInputElement).value).toBe("sudo-secret-2");
    expect(document.documentElement.outerHTML).not.toContain("secret");
    for (const el of document.querySelectorAll("input[type=password]")) expect(el.hasAttribute("value")).toBe(false);
  });

  // Garbage, control characters and huge values: the launcher refuses the
  // request with a field error, which shows at its field with the focus
  // there, and no inspection runs.
  it.each([
    ["address", formTexts.address, { address: "http://x\u0000y" }, "Enter an IP address or hostname, without a URL or port."],
    ["port", formTexts.port, { port: "9".repeat(5000) }, "Enter a port between 1 and 65535."],
    ["user", formTexts.user, { user: "\u001b[31m" }, "Enter the user you sign in as over SSH."],
    ["privateKey", formTexts.paste, { privateKey: "x".repeat(100_000) }, "The private key could not be opened."],
    ["sudoPassword", formTexts.sudo, { user: "ubuntu", sudoPassword: "a\nb" }, "The sudo password must not contain a line break."],
  ])("a refused %s shows at its field with the focus there", async (field, label, patch, message) => {
    const { fake } = await mountForm(draft({ address: "203.0.113.7", user: "root", ...patch }));
    fake.answers.Register = () => {
      throw fieldFailure({ field, message }, { field: "method", message: "Choose an SSH key or password." });
    };
    click(button(/^Connect/));
    await settle();
    expect(text()).toContain(message);
    const el = field === "privateKey" ? document.querySelector("textarea")! : input(label);
    expect(el.getAttribute("aria-invalid")).toBe("true");
    // The first invalid field in the page's order has the focus.
    const first = ["address", "port", "user", "method", "privateKey", "sudoPassword"].indexOf(field) < 3 ? el : document.querySelector<HTMLElement>("input[type=radio]");
    expect(document.activeElement).toBe(first);
    expect(fake.callsOf("Inspect")).toEqual([]);
  });

  it("puts a refused key from the page on the private key, focused", async () => {
    const { model } = await mountForm();
    model.showRefusedKey(fieldFailure({ field: "privateKey", message: "The server refused this key." }));
    await settle();
    expect(text()).toContain("The server refused this key.");
    expect(document.activeElement).toBe(document.querySelector("textarea"));
  });

  it("describes a pasted protected key and then asks for its passphrase", async () => {
    const { fake } = await mountForm();
    fake.answers.DescribeSSHKey = () => ({ algorithm: "ED25519", fingerprint: "SHA256:abc", protected: true });
    type(document.querySelector("textarea")!, "-----BEGIN OPENSSH PRIVATE KEY-----");
    await settle();
    expect(text()).toContain("ED25519 key");
    expect(text()).toContain("SHA256:abc");
    expect(has(formTexts.passphrase)).toBe(true);
    click(button(formTexts.replace));
    await settle();
    expect(has(formTexts.privateKey)).toBe(true);
  });

  it.each([
    [64 * 1024, true],
    [64 * 1024 + 1, false],
  ])("a key file of %i bytes is read: %s", async (size, read) => {
    const { model } = await mountForm();
    const file = new File(["k".repeat(size)], "id_ed25519");
    const picker = document.querySelector<HTMLInputElement>("input[type=file]")!;
    Object.defineProperty(picker, "files", { value: [file], configurable: true });
    picker.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(model.getSnapshot().draft.request.privateKey.length).toBe(read ? size : 0);
    expect(text().includes(formTexts.keyFileFailed)).toBe(!read);
  });

  it("keeps Set up Wintrope disabled until the box is ticked", async () => {
    const { fake } = await mountForm(draft({ address: "203.0.113.7" }, "srv-1"));
    fake.answers.Register = () => "srv-1";
    fake.answers.Inspect = () => ({ inspection: { ready: true, summary: "Ubuntu 24.04", checks: [{ name: "Disk", status: "warning", message: "Low" }] } });
    click(button(/^Connect/));
    await settle();
    expect(text()).toContain("Set up Wintrope on 203.0.113.7?");
    expect(button("Set up Wintrope").disabled).toBe(true);
    click(document.querySelector<HTMLInputElement>("input[type=checkbox]")!);
    await settle();
    expect(button("Set up Wintrope").disabled).toBe(false);
  });

  it("cancels a check in flight when it goes, and shows no late result", async () => {
    const { fake, model } = await mountForm(draft({ address: "203.0.113.7" }, "srv-1"));
    fake.answers.Register = () => "srv-1";
    click(button(/^Connect/));
    await settle();
    expect(text()).toContain("Checking your server…");
    view?.unmount();
    view = undefined;
    expect(fake.callsOf("Cancel")).toEqual([["srv-1"]]);
    fake.resolve("Inspect", { inspection: { ready: true, summary: "", checks: [] } });
    await settle();
    expect(model.getSnapshot().result).toBeNull();
  });
});

describe("secrets", () => {
  it("never reach the page's storage, a log report or the page's text", async () => {
    const secrets = ["pw-Secret-1", "pass-Secret-2", "sudo-Secret-3", "KEY-Secret-4"];
    let saved: SavedConnection = draft({ user: "ubuntu" }, "");
    const calls = stubLauncher((name, args) => {
      switch (name) {
        case "RemoteServerService.Servers":
          return [];
        case "RemoteServerService.Adding":
          return "own";
        case "RemoteServerService.Draft":
          return saved;
        case "RemoteServerService.SaveDraft":
          saved = args[0] as SavedConnection;
          return null;
        case "RemoteServerService.SetupStatus":
          return status({ state: "idle" });
        case "RemoteServerService.DescribeSSHKey":
          throw new Error("This is not a private SSH key Launcher can read.");
        case "RemoteServerService.Register":
          throw fieldFailure({ field: "address", message: "Enter an IP address or hostname, without a URL or port." });
        default:
          return null;
      }
    });
    const list = new ServerList(RemoteServerService);
    await list.refresh();
    view = render(<ServerView service={RemoteServerService} list={list} onLeave={() => undefined} onForgotten={() => undefined} />);
    await settle();
    await settle();
    type(input(formTexts.user), "ubuntu");
    type(input(formTexts.sudo), secrets[2]!);
    type(document.querySelector("textarea")!, secrets[3]!);
    await settle();
    click(byRole("radio").find((r) => r.parentElement?.textContent?.includes(formTexts.password))!);
    await settle();
    type(input(formTexts.password), secrets[0]!);
    // The secret inputs are password fields.
    for (const label of [formTexts.password, formTexts.sudo]) expect(input(label).getAttribute("type")).toBe("password");
    click(button(/^Connect/));
    await settle();
    expect(text()).toContain("Enter an IP address or hostname");

    const stored = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    const reports = calls.filter(([n]) => n === "LogService.Failed").map(([, a]) => JSON.stringify(a));
    for (const s of secrets) {
      expect(stored).not.toContain(s);
      for (const r of reports) expect(r).not.toContain(s);
      expect(text()).not.toContain(s);
    }
    // Back on the form, the saved password shows as saved, not as text.
    expect(text()).toContain(formTexts.passwordSaved);
    list.stop();
  });
});

describe("the sign-in prompt", () => {
  it("asks for each needed secret, waits for a lone one, and sends all three", async () => {
    const fake = new FakeRemote();
    fake.answers.Draft = () => draft({}, "srv-1");
    fake.answers.SetupStatus = () => status({ state: "ready", installed: true });
    fake.answers.CheckForUpdates = () => ({ available: false, release: { version: "", architecture: "", reference: "" } });
    fake.answers.NeededSecrets = () => ["passphrase"];
    const model = new ServerPageModel(fake.service);
    model.start();
    view = render(<SignInPrompt model={model} />);
    await settle();
    const next = vi.fn();
    await model.withSignIn(next);
    await settle();
    expect(text()).toContain(signInTexts.title);
    expect(has(signInTexts.labels.passphrase)).toBe(true);
    expect(has(signInTexts.labels.password)).toBe(false);
    expect(document.activeElement).toBe(input(signInTexts.labels.passphrase));
    expect(button(signInTexts.continue).disabled).toBe(true);
    // The choices sit in the row that stays in view; Enter in a field
    // submits the prompt.
    for (const b of [signInTexts.cancel, signInTexts.continue]) expect(button(b).closest("[data-dialog-actions]")).not.toBeNull();
    type(input(signInTexts.labels.passphrase), "hunter2");
    fake.answers.ProvideSecrets = () => undefined;
    input(signInTexts.labels.passphrase).form!.requestSubmit();
    await settle();
    expect(fake.callsOf("ProvideSecrets")).toEqual([["srv-1", { password: "", passphrase: "hunter2", sudoPassword: "" }]]);
    expect(next).toHaveBeenCalledTimes(1);
    model.stop();
  });
});

describe("the removal dialog", () => {
  async function mountRemoval(address: string, remove = vi.fn(async () => undefined), forget = vi.fn(async () => undefined)) {
    const onRemoved = vi.fn();
    view = render(
      <RemovalDialog
        open
        address={address}
        onClose={() => undefined}
        remove={remove}
        forget={forget}
        onRemoved={onRemoved}
        askSecrets={() => false}
        onSecretsAsked={() => undefined}
      />,
    );
    await settle();
    return { remove, forget, onRemoved, field: document.querySelector<HTMLInputElement>("[role=dialog] input")! };
  }

  it.each([
    ["203.0.113.7", "203.0.113.7", false],
    ["203.0.113.7", "  203.0.113.7 ", false],
    ["203.0.113.7", "203.0.113.", true],
    ["203.0.113.7", "remove", true],
    ["", "remove", false],
    ["  ", " remove", false],
  ])("for address %j the input %j leaves the button disabled: %s", async (address, typed, disabled) => {
    const { field } = await mountRemoval(address);
    expect(text()).toContain(address.trim() ? `Remove Wintrope from ${address.trim()}?` : "Remove Wintrope from your server?");
    type(field, typed);
    expect(button(removalTexts.submit).disabled).toBe(disabled);
  });

  // The controls are disabled while the removal runs, so its failure says
  // where the focus goes: to the field in error, else to the button that
  // tries again.
  it.each<[string, Error, () => HTMLElement]>([
    ["a refused word", fieldFailure({ field: "address", message: "Type the address to confirm." }), () => document.querySelector<HTMLInputElement>("[role=dialog] input")!],
    ["an unreachable server", new Error("unreachable"), () => button(removalTexts.submit)],
  ])("moves the focus after %s", async (_what, failure, focused) => {
    const remove = vi.fn(async () => {
      throw failure;
    });
    const { field } = await mountRemoval("h", remove);
    type(field, "h");
    click(button(removalTexts.submit));
    await settle();
    expect(document.activeElement).toBe(focused());
  });

  it("offers forgetting after a failed removal", async () => {
    const remove = vi.fn(async () => {
      throw new Error("unreachable");
    });
    const { field, forget, onRemoved } = await mountRemoval("h", remove);
    type(field, "h");
    click(button(removalTexts.submit));
    await settle();
    expect(remove).toHaveBeenCalledWith("h");
    expect(text()).toContain(removalTexts.failedOwn + removalTexts.forgetInstead);
    click(button(removalTexts.forget));
    await settle();
    expect(forget).toHaveBeenCalledTimes(1);
    expect(onRemoved).toHaveBeenCalledTimes(1);
  });
});
