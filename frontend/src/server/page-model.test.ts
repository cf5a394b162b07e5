import { afterEach, describe, expect, it, vi } from "vitest";

import { savedKeyPath } from "./advanced";
import { draft, FakeRemote, fieldFailure, flush, status } from "./fake-remote";
import { actionTexts, choosePage, pageTexts, routeActionFailure, ServerPageModel } from "./page-model";
import { homeFailureText, progressTitle, setupSteps, shownRelease, stateWord } from "./progress";
import { homeCardState } from "./server-home";
import type { SetupStatus } from "./service";

afterEach(() => {
  vi.useRealTimers();
});

describe("which page shows", () => {
  it.each([
    [{ state: "removed" }, true, "removed"],
    [{ state: "idle" }, false, "form"],
    [{ state: "ready", unconfirmed: true }, false, "form"],
    [{ state: "ready" }, true, "form"],
    [{ state: "ready" }, false, "home"],
    [{ state: "failed", installed: true }, false, "home"],
    [{ state: "failed", installed: false }, false, "progress"],
    [{ state: "running" }, false, "progress"],
    [{ state: "disconnected", installed: true }, false, "progress"],
  ] as [Partial<SetupStatus>, boolean, string][])("%j editing %s: %s", (s, editing, page) => {
    expect(choosePage(status(s), editing)).toBe(page);
  });
});

describe("routing a failed action", () => {
  it.each([
    [fieldFailure({ field: "password", message: "Enter your SSH password." }), { kind: "secrets", fields: { password: "Enter your SSH password." } }],
    [
      fieldFailure({ field: "passphrase", message: "p" }, { field: "sudoPassword", message: "s" }),
      { kind: "secrets", fields: { passphrase: "p", sudoPassword: "s" } },
    ],
    [fieldFailure({ field: "privateKey", message: "refused" }), { kind: "key" }],
    [fieldFailure({ field: "privateKey", message: "k" }, { field: "password", message: "p" }), { kind: "place" }],
    [fieldFailure({ field: "password", message: "p" }, { message: "form-wide" }), { kind: "place" }],
    [fieldFailure({ field: "address", message: "a" }), { kind: "place" }],
    [new Error("plain"), { kind: "place" }],
  ])("%#", (err, route) => {
    expect(routeActionFailure(err)).toEqual(route);
  });
});

describe("setup progress texts", () => {
  const release = { version: "1.4.0", architecture: "amd64", reference: "r" };
  const channels = [{ name: "beta", label: "Beta", description: "" }];
  it.each([
    [{ action: "switch", state: "running", channel: "beta" }, "Switching Wintrope to Beta…"],
    [{ action: "update", state: "running" }, "Updating Wintrope to 1.4.0…"],
    [{ action: "revert", state: "running" }, "Reverting Wintrope to 1.4.0…"],
    [{ action: "update", state: "failed" }, "Wintrope on your server needs attention"],
    [{ action: "revert", state: "disconnected" }, "Continue changing your server’s release"],
    [{ action: "repair", state: "running" }, "Repairing Wintrope on your server…"],
    [{ action: "repair", state: "disconnected" }, "Continue repairing your server"],
    [{ action: "repair", state: "failed" }, "Wintrope on your server needs attention"],
    [{ action: "", state: "running", installed: true }, "Checking Wintrope on your server…"],
    [{ action: "", state: "disconnected", installed: true }, "Continue checking your server"],
    [{ action: "", state: "failed", installed: true }, "Wintrope on your server needs attention"],
    [{ action: "", state: "running" }, "Setting up your server…"],
    [{ action: "", state: "disconnected" }, "Continue setting up your server"],
    [{ action: "", state: "failed" }, "Let’s finish setting up"],
  ] as [Partial<SetupStatus>, string][])("%j: %s", (s, title) => {
    expect(progressTitle(status({ release, channels, ...s }))).toBe(title);
  });

  it.each([
    [{ phase: "prepare" }, ["complete", "current", "waiting", "waiting"]],
    [{ phase: "unknown" }, ["current", "waiting", "waiting", "waiting"]],
    [{ state: "ready", phase: "start" }, ["complete", "complete", "complete", "complete"]],
    [{ cloudProvider: "hetzner", phase: "create" }, ["current", "waiting", "waiting", "waiting", "waiting"]],
    [{ cloudProvider: "hetzner", installed: true, phase: "download" }, ["complete", "complete", "current", "waiting"]],
  ] as [Partial<SetupStatus>, string[]][])("steps of %j", (s, marks) => {
    expect(setupSteps(status({ state: "running", ...s })).map((x) => x.mark)).toEqual(marks);
  });

  it.each([
    ["idle", "Not set up"],
    ["running", "Setting up"],
    ["reconnecting", "Reconnecting"],
    ["disconnected", "Waiting for Connect"],
    ["failed", "Stopped"],
    ["ready", "Ready"],
    ["creating", "creating"],
  ])("state %s reads %s", (state, word) => {
    expect(stateWord(state)).toBe(word);
  });

  it("shows the running release when it has a version, else the target; home failures by action", () => {
    const running = { version: "1.3.0", architecture: "amd64", reference: "a" };
    expect(shownRelease(status({ running, runningChannel: "stable", release, channel: "beta" }))).toEqual({ release: running, channel: "stable" });
    expect(shownRelease(status({ release, channel: "beta" }))).toEqual({ release, channel: "beta" });
    expect(homeFailureText(status({ action: "repair" }))).toBe("Repair didn’t finish.");
    expect(homeFailureText(status({ action: "switch", channel: "beta", channels }))).toBe(
      "Switching to Beta didn’t finish. Wintrope may still be running the previous release.",
    );
    expect(homeFailureText(status({ action: "" }))).toBe("Checking Wintrope didn’t finish.");
  });

  it.each([
    [true, false, null, "running"],
    [false, true, "open", "connecting"],
    [false, true, "connection", "connecting"],
    [false, true, null, "disconnected"],
    [false, false, null, "disconnected"],
  ] as const)("connected %s busy %s from %s: card %s", (connected, busy, button, state) => {
    expect(homeCardState({ connected }, busy, button)).toBe(state);
  });
});

async function loaded(first: Partial<SetupStatus> = { state: "ready", installed: true }) {
  const fake = new FakeRemote();
  let current = status(first);
  fake.answers.Draft = () => draft({ address: "203.0.113.7", user: "root" }, "srv-1");
  fake.answers.SetupStatus = () => current;
  fake.answers.CheckForUpdates = () => ({ available: false, release: { version: "", architecture: "", reference: "" } });
  const model = new ServerPageModel(fake.service);
  model.start();
  await flush();
  return {
    fake,
    model,
    setStatus: (s: Partial<SetupStatus>) => {
      current = status(s);
    },
  };
}

describe("the server page model", () => {
  it("loads the draft, then polls the status and the draft, not the draft while the form is open", async () => {
    vi.useFakeTimers();
    const { fake, model } = await loaded();
    expect(model.page).toBe("home");
    expect(fake.callsOf("SetupStatus")).toEqual([["srv-1"]]);
    model.setEditing(true);
    const drafts = fake.callsOf("Draft").length;
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf("SetupStatus")).toHaveLength(2);
    expect(fake.callsOf("Draft")).toHaveLength(drafts);
    model.stop();
  });

  it("names a saved key only while the draft does, except for a draft read before the last save ended", async () => {
    vi.useFakeTimers();
    const { fake, model } = await loaded({ state: "removed", removed: [] });
    const path = "/home/ann/.ssh/wintrope-203.0.113.7";
    const plain = () => draft({ address: "203.0.113.7", user: "root" }, "srv-1");
    fake.answers.Draft = () => ({ ...plain(), savedKeyPath: path });
    await vi.advanceTimersByTimeAsync(2000);
    expect(savedKeyPath(model.getSnapshot())).toBe(path);
    // The user moved the file away: the launcher no longer names it.
    fake.answers.Draft = plain;
    await vi.advanceTimersByTimeAsync(2000);
    expect(savedKeyPath(model.getSnapshot())).toBe("");

    fake.answers.SaveSSHKey = () => path;
    await model.saveKey();
    expect(savedKeyPath(model.getSnapshot())).toBe(path);
    // A read begun before a save and answered after it says nothing of it.
    delete fake.answers.Draft;
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf("SaveSSHKey")).toHaveLength(1);
    await model.saveKey();
    fake.resolve("Draft", plain());
    await flush();
    expect(savedKeyPath(model.getSnapshot())).toBe(path);
    // One begun after it does.
    fake.answers.Draft = plain;
    await vi.advanceTimersByTimeAsync(2000);
    expect(savedKeyPath(model.getSnapshot())).toBe("");
    model.stop();
  });

  it("opens the form when the server becomes unconfirmed, and raises lost contact on a failed poll", async () => {
    vi.useFakeTimers();
    const { fake, model, setStatus } = await loaded();
    setStatus({ state: "ready", unconfirmed: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(model.getSnapshot().editing).toBe(true);
    fake.answers.SetupStatus = () => {
      throw new Error("gone");
    };
    await vi.advanceTimersByTimeAsync(2000);
    expect(model.getSnapshot().unreachable).toBe(true);
    model.stop();
  });

  it("shows a failed load with its retry", async () => {
    const fake = new FakeRemote();
    fake.answers.Draft = () => {
      throw new Error("no file");
    };
    const model = new ServerPageModel(fake.service);
    model.start();
    await flush();
    expect(model.getSnapshot().loadFailure).toEqual({ message: pageTexts.loadFailed, details: "no file" });
    model.stop();
  });

  it("asks for secrets a failed action needs, sends all three, and repeats the action", async () => {
    const { fake, model } = await loaded();
    let connects = 0;
    fake.answers.Connect = () => {
      connects++;
      if (connects === 1) throw fieldFailure({ field: "passphrase", message: "Enter the key’s passphrase." });
    };
    await model.connect("wintrope");
    expect(model.getSnapshot().signIn).toMatchObject({ fields: ["passphrase"], errors: { passphrase: "Enter the key’s passphrase." } });
    expect(model.getSnapshot().failure).toBeNull();
    fake.answers.ProvideSecrets = () => undefined;
    await model.provideSecrets({ password: "", passphrase: "hunter2", sudoPassword: "" });
    await flush();
    expect(fake.callsOf("ProvideSecrets")).toEqual([["srv-1", { password: "", passphrase: "hunter2", sudoPassword: "" }]]);
    expect(connects).toBe(2);
    expect(model.getSnapshot().signIn).toBeNull();
    model.stop();
  });

  it("keeps the prompt open with the errors of a refused sign-in, and its fallback", async () => {
    const { fake, model } = await loaded();
    fake.answers.NeededSecrets = () => ["sudoPassword"];
    const next = vi.fn();
    await model.withSignIn(next);
    fake.answers.ProvideSecrets = () => {
      throw fieldFailure({ field: "sudoPassword", message: "Wrong sudo password." });
    };
    await model.provideSecrets({ password: "", passphrase: "", sudoPassword: "x" });
    expect(model.getSnapshot().signIn).toMatchObject({ errors: { sudoPassword: "Wrong sudo password." }, signingIn: false });
    fake.answers.ProvideSecrets = () => {
      throw new Error("io");
    };
    await model.provideSecrets({ password: "", passphrase: "", sudoPassword: "x" });
    expect(model.getSnapshot().signIn?.failure).toEqual({ message: pageTexts.signInFailed, details: "io" });
    expect(next).not.toHaveBeenCalled();
    model.cancelSignIn();
    expect(model.getSnapshot().signIn).toBeNull();
    model.stop();
  });

  it.each([
    [[], true],
    [null, true],
    [["password"], false],
  ])("sign-in first with needed %j: next at once %s", async (needed, atOnce) => {
    const { fake, model } = await loaded();
    fake.answers.NeededSecrets = () => needed;
    const next = vi.fn();
    await model.withSignIn(next);
    expect(next).toHaveBeenCalledTimes(atOnce ? 1 : 0);
    model.stop();
  });

  it("asks for the secrets a removal failed for, and opens the removal again once given", async () => {
    const { fake, model } = await loaded();
    const again = vi.fn();
    expect(model.askForSecrets(new Error("plain"), again)).toBe(false);
    expect(model.askForSecrets(fieldFailure({ field: "sudoPassword", message: "Enter the sudo password." }), again)).toBe(true);
    expect(model.getSnapshot().signIn).toMatchObject({ fields: ["sudoPassword"], errors: { sudoPassword: "Enter the sudo password." } });
    fake.answers.ProvideSecrets = () => undefined;
    await model.provideSecrets({ password: "", passphrase: "", sudoPassword: "s" });
    expect(again).toHaveBeenCalledTimes(1);
    model.stop();
  });

  it("opens the form with a refused key", async () => {
    const { fake, model } = await loaded();
    const refused = fieldFailure({ field: "privateKey", message: "The server refused this key." });
    fake.answers.Connect = () => {
      throw refused;
    };
    await model.connect("wintrope");
    expect(model.getSnapshot().editing).toBe(true);
    expect(model.getSnapshot().refusedKey).toBe(refused);
    expect(model.page).toBe("form");
    model.stop();
  });

  it("shows other failures at the action's place after reading the status again", async () => {
    const { fake, model } = await loaded();
    fake.answers.Repair = () => {
      throw new Error("ssh: lost");
    };
    const reads = fake.callsOf("SetupStatus").length;
    await model.repair();
    expect(fake.callsOf("SetupStatus").length).toBe(reads + 1);
    expect(model.getSnapshot()).toMatchObject({ place: "repair", failure: { message: actionTexts.repair, details: "ssh: lost" }, busy: false });
    model.stop();
  });

  it("says so when an action worked but the status could not be read, until the next poll", async () => {
    vi.useFakeTimers();
    const { fake, model } = await loaded();
    fake.answers.Disconnect = () => undefined;
    const good = fake.answers.SetupStatus!;
    fake.answers.SetupStatus = () => {
      throw new Error("timeout");
    };
    await model.disconnect("wintrope");
    expect(model.getSnapshot().failure).toEqual({ message: pageTexts.refreshFailed, details: "timeout" });
    fake.answers.SetupStatus = good;
    await vi.advanceTimersByTimeAsync(2000);
    expect(model.getSnapshot().failure).toBeNull();
    model.stop();
  });

  it("runs one action at a time", async () => {
    const { fake, model } = await loaded();
    void model.repair();
    expect(await model.update("wintrope")).toBe(false);
    expect(fake.methods().filter((m) => m === "Repair" || m === "Update")).toEqual(["Repair"]);
    model.stop();
  });

  it("connects before opening when not connected, and opens at once when connected", async () => {
    const { fake, model, setStatus } = await loaded({ state: "ready", installed: true, connected: false });
    fake.answers.Open = () => "";
    void model.open("wintrope");
    await flush();
    expect(model.getSnapshot()).toMatchObject({ busy: true, homeButton: "open" });
    expect(homeCardState(model.getSnapshot().status!, true, "open")).toBe("connecting");
    setStatus({ state: "ready", installed: true, connected: true });
    fake.resolve("Connect");
    await flush();
    expect(fake.methods().filter((m) => m === "Connect" || m === "Open")).toEqual(["Connect", "Open"]);
    await model.open("wintrope");
    expect(fake.methods().filter((m) => m === "Connect" || m === "Open")).toEqual(["Connect", "Open", "Open"]);
    model.stop();
  });

  it.each([
    [{ state: "failed", installed: false, action: "" }, ["TrustHostKey", "StartSetup"]],
    [{ state: "failed", installed: true, action: "" }, ["TrustHostKey", "Connect"]],
    [{ state: "disconnected", installed: false }, ["TrustHostKey", "Connect"]],
  ] as [Partial<SetupStatus>, string[]][])("trusting a new key with %j calls %j", async (s, calls) => {
    const { fake, model } = await loaded(s);
    for (const m of ["TrustHostKey", "StartSetup", "Connect"] as const) fake.answers[m] = () => undefined;
    await model.trustHostKey("SHA256:new");
    expect(fake.methods().filter((m) => ["TrustHostKey", "StartSetup", "Connect"].includes(m))).toEqual(calls);
    expect(fake.callsOf("TrustHostKey")).toEqual([["srv-1", "SHA256:new"]]);
    model.stop();
  });

  it.each([
    ["switch", "SwitchChannel", ["srv-1", "beta"]],
    ["repair", "Repair", ["srv-1"]],
    ["update", "Update", ["srv-1"]],
    ["revert", "Revert", ["srv-1"]],
    ["", "StartSetup", ["srv-1"]],
  ] as const)("retry of a failed %j calls %s", async (action, method, args) => {
    const { fake, model } = await loaded({ state: "failed", action, channel: "beta" });
    fake.answers[method] = () => undefined;
    await model.retry("setup");
    expect(fake.callsOf(method)).toEqual([args]);
    model.stop();
  });

  it("checks for updates while installed, keeps only an available one, and starts again on a new release", async () => {
    vi.useFakeTimers();
    const running = { version: "1.0.0", architecture: "amd64", reference: "ref-1" };
    const { fake, model, setStatus } = await loaded({ state: "ready", installed: true, running });
    expect(fake.callsOf("CheckForUpdates")).toHaveLength(1);
    fake.answers.CheckForUpdates = () => ({ available: true, release: { version: "1.1.0", architecture: "amd64", reference: "ref-2" } });
    await vi.advanceTimersByTimeAsync(21_600_000);
    expect(model.getSnapshot().update?.release.version).toBe("1.1.0");
    const checks = fake.callsOf("CheckForUpdates").length;
    setStatus({ state: "ready", installed: true, running: { ...running, reference: "ref-2" } });
    await vi.advanceTimersByTimeAsync(2000);
    expect(fake.callsOf("CheckForUpdates").length).toBe(checks + 1);
    model.stop();
  });

  it("drops the answer of an action that ends after the page went", async () => {
    const { fake, model } = await loaded();
    void model.repair();
    model.stop();
    fake.reject("Repair", new Error("late"));
    await flush();
    expect(model.getSnapshot().failure).toBeNull();
  });
});

describe("terminals", () => {
  it("asks for a passphrase the launcher no longer holds, then opens the terminal again", async () => {
    const { fake, model } = await loaded();
    model.setTerminal("wintrope");
    const call = model.openTerminal("wintrope", () => fake.service.OpenTerminal("srv-1", 80, 24));
    fake.reject("OpenTerminal", fieldFailure({ field: "passphrase", message: "Enter the key’s passphrase." }));
    await expect(call).rejects.toThrow();
    await flush();
    expect(model.getSnapshot()).toMatchObject({ terminal: "none", signIn: { fields: ["passphrase"] } });
    fake.answers.ProvideSecrets = () => undefined;
    await model.provideSecrets({ password: "", passphrase: "pw", sudoPassword: "" });
    expect(model.getSnapshot().terminal).toBe("wintrope");
    model.stop();
  });

  it("leaves other terminal failures to the panel", async () => {
    const { fake, model } = await loaded();
    model.setTerminal("server");
    const call = model.openTerminal("server", () => fake.service.OpenHostTerminal("srv-1", 80, 24));
    fake.reject("OpenHostTerminal", new Error("channel refused"));
    await expect(call).rejects.toThrow();
    await flush();
    expect(model.getSnapshot()).toMatchObject({ terminal: "server", signIn: null });
    model.stop();
  });
});
