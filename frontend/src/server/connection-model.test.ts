import { describe, expect, it, vi } from "vitest";

import { checkView, ConnectionModel, connectionTexts, shownFields } from "./connection-model";
import { draft, FakeRemote, fieldFailure, flush } from "./fake-remote";
import type { InspectionResult, SavedConnection } from "./service";

function setup(start: SavedConnection = draft({ address: "203.0.113.7" }), installed = false) {
  const fake = new FakeRemote();
  const onSetupStarted = vi.fn();
  const model = new ConnectionModel({ service: fake.service, draft: start, installed, onSetupStarted });
  return { fake, model, onSetupStarted };
}

describe("the form's fields", () => {
  it.each([
    [{ method: "key", user: "root" }, ["address", "port", "user", "method", "privateKey", "passphrase"]],
    [{ method: "key", user: "  root " }, ["address", "port", "user", "method", "privateKey", "passphrase"]],
    [{ method: "key", user: "ubuntu" }, ["address", "port", "user", "method", "privateKey", "passphrase", "sudoPassword"]],
    [{ method: "password", user: "root" }, ["address", "port", "user", "method", "password"]],
    [{ method: "password", user: "" }, ["address", "port", "user", "method", "password", "sudoPassword"]],
    [{ method: "password", user: "Root" }, ["address", "port", "user", "method", "password", "sudoPassword"]],
  ])("%j shows %j", (request, fields) => {
    expect(shownFields(request)).toEqual(fields);
  });

  it.each([
    [false, null, "form"],
    [true, null, "checking"],
    [true, { inspection: { ready: true, summary: "", checks: [] } }, "checking"],
    [false, { hostKey: { address: "h:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:x", changed: false } }, "host-key"],
    [false, { inspection: { ready: false, summary: "", checks: [] } }, "attention"],
    [false, { inspection: { ready: true, summary: "", checks: [] } }, "confirm"],
    [false, {}, "no-result"],
  ] as [boolean, InspectionResult | null, string][])("checking %s with %j shows %s", (checking, result, view) => {
    expect(checkView(checking, result)).toBe(view);
  });
});

describe("saving the draft", () => {
  it("runs saves one after the other, the newest last, and connects only after them", async () => {
    const { fake, model } = setup();
    model.edit({ address: "a" });
    model.edit({ address: "ab" });
    model.edit({ address: "abc" });
    expect(fake.callsOf("SaveDraft")).toHaveLength(1);
    void model.connect();
    await flush();
    expect(fake.waitingOn("Register")).toBe(0);
    fake.resolve("SaveDraft");
    await flush();
    // The two queued edits went as one: the newest draft.
    const saved = fake.callsOf("SaveDraft").map((args) => (args[0] as SavedConnection).request.address);
    expect(saved).toEqual(["a", "abc"]);
    fake.resolve("SaveDraft");
    await flush();
    expect(fake.callsOf("Register")).toEqual([["", expect.objectContaining({ address: "abc" })]]);
  });

  it("shows a failed save under the form and clears it with the next good one", async () => {
    const { fake, model } = setup();
    model.edit({ user: "ubuntu" });
    fake.reject("SaveDraft", new Error("disk full"));
    await flush();
    expect(model.getSnapshot().saveFailure).toEqual({ message: connectionTexts.saveFailed, details: "disk full" });
    model.edit({ user: "ann" });
    fake.resolve("SaveDraft");
    await flush();
    expect(model.getSnapshot().saveFailure).toBeNull();
  });
});

describe("the check", () => {
  it("registers, inspects with no fingerprint, and trusts a shown host key by inspecting with it", async () => {
    const { fake, model } = setup();
    fake.answers.Register = () => "srv-1";
    const hostKey = { address: "203.0.113.7:22", algorithm: "ssh-ed25519", fingerprint: "SHA256:abc", changed: false };
    fake.answers.Inspect = (_id, fingerprint) => (fingerprint ? { inspection: { ready: true, summary: "Fine", checks: [] } } : { hostKey });
    await model.connect();
    expect(model.view).toBe("host-key");
    expect(model.getSnapshot().draft.id).toBe("srv-1");
    await model.trustHostKey("SHA256:abc");
    expect(fake.callsOf("Inspect")).toEqual([
      ["srv-1", ""],
      ["srv-1", "SHA256:abc"],
    ]);
    expect(model.view).toBe("confirm");
  });

  it("puts field errors on the shown fields, the rest in one alert, asks for focus, and inspects nothing", async () => {
    const { fake, model } = setup(draft({ user: "root" }));
    fake.answers.Register = () => {
      throw fieldFailure(
        { field: "address", message: "Enter an IP address or hostname, without a URL or port." },
        { field: "sudoPassword", message: "The sudo password must not contain a line break." },
        { message: "Something else." },
      );
    };
    const before = model.getSnapshot().focusRequest;
    await model.connect();
    const s = model.getSnapshot();
    expect(s.errors.fields).toEqual({ address: "Enter an IP address or hostname, without a URL or port." });
    // root has no sudo field: its error joins the alert.
    expect(s.errors.alert).toEqual({ message: "The sudo password must not contain a line break. Something else." });
    expect(s.focusRequest).toBe(before + 1);
    expect(fake.callsOf("Inspect")).toEqual([]);
    expect(model.view).toBe("form");
  });

  it("shows the fixed text with the message as details for a failure without field errors", async () => {
    const { fake, model } = setup();
    fake.answers.Register = () => "srv-1";
    fake.answers.Inspect = () => {
      throw new Error("connection refused");
    };
    await model.connect();
    expect(model.getSnapshot().errors.alert).toEqual({ message: connectionTexts.checkFailed, details: "connection refused" });
  });

  it.each(["cancel", "leave"] as const)("%s during the inspection calls Cancel and drops the late result", async (how) => {
    const { fake, model } = setup();
    fake.answers.Register = () => "srv-1";
    void model.connect();
    await flush();
    expect(model.view).toBe("checking");
    model[how]();
    expect(fake.callsOf("Cancel")).toEqual([["srv-1"]]);
    expect(fake.cancelled).toEqual(["Inspect"]);
    fake.resolve("Inspect", { inspection: { ready: true, summary: "", checks: [] } });
    await flush();
    expect(model.getSnapshot().result).toBeNull();
    expect(model.getSnapshot().checking).toBe(false);
    expect(model.view).toBe("form");
  });

  it("drops a late failure of a cancelled check too", async () => {
    const { fake, model } = setup();
    fake.answers.Register = () => "srv-1";
    void model.connect();
    await flush();
    model.cancel();
    fake.reject("Inspect", fieldFailure({ field: "address", message: "late" }));
    await flush();
    expect(model.getSnapshot().errors.fields).toEqual({});
  });

  it("keeps a second Connect from starting while one runs, and refuses edits meanwhile", async () => {
    const { fake, model } = setup();
    void model.connect();
    void model.connect();
    model.edit({ address: "other" });
    await flush();
    expect(fake.callsOf("Register")).toHaveLength(1);
    expect(model.getSnapshot().draft.request.address).toBe("203.0.113.7");
  });
});

describe("editing clears errors", () => {
  it("of the edited field, and a method change those of the sign-in", async () => {
    const { fake, model } = setup();
    fake.answers.Register = () => {
      throw fieldFailure(
        { field: "address", message: "a" },
        { field: "user", message: "u" },
        { field: "privateKey", message: "k" },
        { field: "passphrase", message: "p" },
      );
    };
    fake.answers.SaveDraft = () => undefined;
    await model.connect();
    model.edit({ user: "ann" });
    expect(Object.keys(model.getSnapshot().errors.fields)).toEqual(["address", "privateKey", "passphrase"]);
    model.setMethod("password");
    expect(Object.keys(model.getSnapshot().errors.fields)).toEqual(["address"]);
  });

  it("a refused key from the page shows on the private key and asks for focus", () => {
    const { model } = setup();
    model.showRefusedKey(fieldFailure({ field: "privateKey", message: "The server refused this key." }));
    expect(model.getSnapshot().errors.fields).toEqual({ privateKey: "The server refused this key." });
    expect(model.getSnapshot().focusRequest).toBe(1);
  });
});

describe("keys", () => {
  it("describes a pasted key, and the newest paste wins", async () => {
    const { fake, model } = setup();
    fake.answers.SaveDraft = () => undefined;
    model.setPrivateKey("old");
    model.setPrivateKey("-----BEGIN OPENSSH PRIVATE KEY-----");
    expect(model.getSnapshot().describing).toBe(true);
    fake.resolve("DescribeSSHKey", { algorithm: "RSA", fingerprint: "SHA256:old", protected: false });
    fake.resolve("DescribeSSHKey", { algorithm: "ED25519", fingerprint: "SHA256:new", protected: true });
    await flush();
    expect(model.getSnapshot().key).toEqual({ algorithm: "ED25519", fingerprint: "SHA256:new", protected: true });
    expect(model.getSnapshot().describing).toBe(false);
    model.replaceKey();
    expect(model.getSnapshot().key).toBeNull();
    expect(model.getSnapshot().draft.request.privateKey).toBe("");
  });

  it("keeps an unreadable key as text", async () => {
    const { fake, model } = setup();
    fake.answers.SaveDraft = () => undefined;
    fake.answers.DescribeSSHKey = () => {
      throw new Error("This is not a private SSH key Launcher can read.");
    };
    model.setPrivateKey("garbage");
    await flush();
    expect(model.getSnapshot().key).toBeNull();
    expect(model.getSnapshot().draft.request.privateKey).toBe("garbage");
  });

  it("takes a generated key into the draft and discards it whole", async () => {
    const { fake, model } = setup();
    fake.answers.SaveDraft = () => undefined;
    fake.answers.GenerateSSHKey = () => ({ privateKey: "PRIVATE", publicKey: "ssh-ed25519 AAAA wintrope-launcher" });
    await model.generateKey("pw", "pw");
    expect(fake.callsOf("GenerateSSHKey")).toEqual([[{ passphrase: "pw", confirmPassphrase: "pw" }]]);
    let d = model.getSnapshot().draft;
    expect([d.request.privateKey, d.request.passphrase, d.publicKey]).toEqual(["PRIVATE", "pw", "ssh-ed25519 AAAA wintrope-launcher"]);
    model.discardGeneratedKey();
    d = model.getSnapshot().draft;
    expect([d.request.privateKey, d.request.passphrase, d.publicKey]).toEqual(["", "", ""]);
  });
});

describe("starting setup", () => {
  async function ready(installed: boolean) {
    const s = setup(draft({ address: "203.0.113.7" }, "srv-1"), installed);
    s.fake.answers.SaveDraft = () => undefined;
    s.fake.answers.Register = () => "srv-1";
    s.fake.answers.Inspect = () => ({ inspection: { ready: true, summary: "", checks: [] } });
    await s.model.connect();
    return s;
  }

  it("does nothing until the server is marked dedicated, then starts and hands over", async () => {
    const { fake, model, onSetupStarted } = await ready(false);
    await model.startSetup();
    expect(fake.callsOf("StartSetup")).toEqual([]);
    model.setDedicated(true);
    fake.answers.StartSetup = () => undefined;
    await model.startSetup();
    expect(fake.callsOf("SaveDraft").at(-1)?.[0]).toMatchObject({ request: { dedicated: true } });
    expect(fake.callsOf("StartSetup")).toEqual([["srv-1"]]);
    expect(onSetupStarted).toHaveBeenCalledWith("srv-1");
  });

  it.each([
    [false, connectionTexts.setupFailed],
    [true, connectionTexts.checkStartFailed],
  ])("installed %s: a failure reads %j, a dedicated error shows at its field", async (installed, text) => {
    const { fake, model, onSetupStarted } = await ready(installed);
    model.setDedicated(true);
    fake.answers.StartSetup = () => {
      throw new Error("busy");
    };
    await model.startSetup();
    expect(model.getSnapshot().startErrors.alert).toEqual({ message: text, details: "busy" });
    fake.answers.StartSetup = () => {
      throw fieldFailure({ field: "dedicated", message: "Confirm the server is dedicated." });
    };
    await model.startSetup();
    expect(model.getSnapshot().startErrors.fields).toEqual({ dedicated: "Confirm the server is dedicated." });
    expect(onSetupStarted).not.toHaveBeenCalled();
  });
});
