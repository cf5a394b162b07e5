import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import type { PageSignals } from "./clock";
import { FakeServices, launcherError } from "./fake-services";
import {
  actionRequest,
  beta,
  continuingSetupStatus,
  downloadedStatus,
  freshStatus,
  imageOf,
  latest,
  runningStatus,
  stoppedStatus,
  welcomeStatus,
} from "./fixtures";
import { imageCheckIntervalMs } from "./image-updates";
import { LocalModel, settleChannel, type LocalSnapshot } from "./model";
import { operationTexts, type OperationTexts } from "./operations";
import type { ImageUpdate, Status } from "./records";

const flush = () => vi.advanceTimersByTimeAsync(0);

const req = actionRequest;

function update(version: string, over: Partial<ImageUpdate> = {}): ImageUpdate {
  return { changelog: `# ${version}`, channel: "latest", release: imageOf(version).release!, available: true, ...over };
}

// A model over the fake service, with the page's signals in the test's hand.
function setup(first: Status | null, { answerStatus = true }: { answerStatus?: boolean } = {}) {
  const services = new FakeServices();
  services.answers.Remote = () => false;
  let current = first;
  if (answerStatus) services.answers.Status = () => current;
  const focus = new Set<() => void>();
  const visible = new Set<() => void>();
  const signals: PageSignals = {
    onFocus: (fn) => (focus.add(fn), () => focus.delete(fn)),
    onVisible: (fn) => (visible.add(fn), () => visible.delete(fn)),
  };
  const model = new LocalModel({ services, signals });
  return {
    model,
    services,
    snap: (): LocalSnapshot => model.getSnapshot(),
    setStatus: (s: Status) => {
      current = s;
    },
    focus: () => focus.forEach((fn) => fn()),
    visible: () => visible.forEach((fn) => fn()),
    listening: () => focus.size + visible.size,
  };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("status poll", () => {
  it("asks Remote once, then reads the status every 2 s, skipping while a read is in flight", async () => {
    const t = setup(null, { answerStatus: false });
    t.services.answers.Remote = undefined;
    t.model.start();
    t.model.start();
    await flush();
    expect(t.services.calls.map((c) => c.method)).toEqual(["Remote"]);
    t.services.resolve("Remote", false);
    await flush();
    expect(t.services.callsOf("Status")).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(6000);
    t.focus();
    t.visible();
    expect(t.services.callsOf("Status")).toHaveLength(1);

    t.services.resolve("Status", stoppedStatus());
    await flush();
    expect(t.snap().status?.view.primaryAction).toBe("start_and_open");
    await vi.advanceTimersByTimeAsync(1999);
    expect(t.services.callsOf("Status")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.services.callsOf("Status")).toHaveLength(2);

    // Stopped and started again (as StrictMode does): no second Remote.
    t.model.stop();
    expect(t.listening()).toBe(0);
    t.services.resolve("Status", runningStatus());
    await flush();
    expect(t.snap().status?.view.primaryAction).toBe("start_and_open");
    t.model.start();
    await flush();
    expect(t.services.callsOf("Remote")).toHaveLength(1);
    expect(t.services.callsOf("Status")).toHaveLength(3);
  });

  it("reads on focus and on becoming visible, and marks a failed read unreachable keeping the status", async () => {
    const t = setup(runningStatus());
    t.model.start();
    await flush();
    expect(t.services.callsOf("Status")).toHaveLength(1);
    t.focus();
    await flush();
    t.visible();
    await flush();
    expect(t.services.callsOf("Status")).toHaveLength(3);

    t.services.answers.Status = () => {
      throw launcherError("Could not reach Launcher: connection refused");
    };
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().unreachable).toBe(true);
    expect(t.snap().status?.view.title).toBe("Wintrope is running");

    t.services.answers.Status = () => stoppedStatus();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().unreachable).toBe(false);
    expect(t.snap().status?.view.title).toBe("Wintrope is stopped");
  });

  it("takes start on login from the first status with a setup part, once", async () => {
    const t = setup(freshStatus());
    t.model.start();
    await flush();
    expect(t.snap().startOnLogin).toBe(true);
    t.setStatus(welcomeStatus({ setup: { active: false, automatic: false, canConfigure: true, startOnLogin: false } }));
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().startOnLogin).toBe(false);
    t.model.setStartOnLogin(true);
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().startOnLogin).toBe(true);
  });

  it.each([
    ["kept while offered", "beta", [latest, beta], "latest", "latest", "beta"],
    ["none chosen: the update channel", "", [latest, beta], "beta", "latest", "beta"],
    ["no longer offered: the update channel", "alpha", [latest, beta], "beta", "latest", "beta"],
    ["update channel not offered: the default", "alpha", [beta], "latest", "beta", "beta"],
  ])("settles the channel: %s", (_, chosen, channels, updateChannel, defaultChannel, want) => {
    expect(settleChannel(chosen, freshStatus({ channels, updateChannel, defaultChannel }))).toBe(want);
  });
});

interface OperationRow {
  name: string;
  status: Status;
  invoke: (m: LocalModel) => Promise<void> | void;
  calls: [keyof FakeServices, unknown[]][];
  texts: OperationTexts;
  progress?: string;
  place: LocalSnapshot["place"];
  // A failed Execute of an action that starts Wintrope is left to the
  // status's last failure.
  cleared?: boolean;
}

const twoChannels = { channels: [latest, beta] };

const operationRows: OperationRow[] = [
  { name: "start", status: stoppedStatus(), invoke: (m) => m.startWintrope(), calls: [["Execute", [req("start")]]], texts: operationTexts.start, place: "main", cleared: true },
  { name: "open", status: runningStatus(), invoke: (m) => m.open(), calls: [["Open", []]], texts: operationTexts.open, place: "main" },
  {
    name: "start and open",
    status: downloadedStatus(),
    invoke: (m) => m.runPrimary(),
    calls: [
      ["Execute", [req("apply", { preparedImageID: imageOf("1.0.0").imageID })]],
      ["Open", []],
    ],
    texts: operationTexts.startAndOpen,
    place: "main",
    cleared: true,
  },
  {
    name: "install",
    status: freshStatus(twoChannels),
    invoke: (m) => (m.setChannel("beta"), m.runPrimary()),
    calls: [["Execute", [req("download", { channel: "beta" })]]],
    texts: operationTexts.install,
    place: "main",
  },
  {
    name: "prepare",
    status: runningStatus(twoChannels),
    invoke: (m) => (m.setChannel("beta"), m.prepare()),
    calls: [["Execute", [req("download", { channel: "beta" })]]],
    texts: operationTexts.prepare,
    place: "channels",
  },
  {
    name: "apply where nothing runs",
    status: stoppedStatus({ prepared: imageOf("1.1.0"), canApply: true }),
    invoke: (m) => m.maintain("apply", "updates"),
    calls: [["Execute", [req("apply", { preparedImageID: imageOf("1.1.0").imageID })]]],
    texts: operationTexts.apply,
    place: "updates",
    cleared: true,
  },
  {
    name: "repair where nothing runs",
    status: stoppedStatus(),
    invoke: (m) => m.maintain("repair", "repair"),
    calls: [["Execute", [req("repair")]]],
    texts: operationTexts.repair,
    place: "repair",
  },
  {
    name: "revert",
    status: runningStatus({ previous: imageOf("0.9.0"), canRevert: true }),
    invoke: (m) => (m.maintain("revert"), m.confirm()),
    calls: [["Execute", [req("revert", { confirmInterruption: true })]]],
    texts: operationTexts.revert,
    place: "main",
    cleared: true,
  },
  {
    name: "stop",
    status: runningStatus(),
    invoke: (m) => (m.maintain("stop"), m.confirm()),
    calls: [["Execute", [req("stop", { confirmInterruption: true })]]],
    texts: operationTexts.stop,
    place: "main",
  },
  { name: "open files", status: runningStatus(), invoke: (m) => m.openFiles(), calls: [["OpenFiles", []]], texts: operationTexts.openFiles, place: "files" },
  {
    name: "install Docker",
    status: freshStatus({ dockerReady: false }, { primaryAction: "install_docker", primaryLabel: "Download Docker" }),
    invoke: (m) => m.runPrimary(),
    calls: [["InstallDocker", []]],
    texts: operationTexts.installDocker,
    place: "main",
  },
  {
    name: "setup step begin",
    status: welcomeStatus(),
    invoke: (m) => m.runPrimary(),
    calls: [["Setup", [{ action: "begin", startOnLogin: true }]]],
    texts: operationTexts.setupStep,
    place: "main",
  },
  {
    name: "setup step restart",
    status: welcomeStatus({}),
    invoke: (m) => (m.setStartOnLogin(false), m.setupStep("restart")),
    calls: [["Setup", [{ action: "restart", startOnLogin: false }]]],
    texts: operationTexts.setupStep,
    progress: "Restarting Windows…",
    place: "main",
  },
  {
    name: "setup step open_docker",
    status: welcomeStatus(),
    invoke: (m) => m.setupStep("open_docker"),
    calls: [["Setup", [{ action: "open_docker", startOnLogin: true }]]],
    texts: operationTexts.setupStep,
    progress: "Opening Docker…",
    place: "main",
  },
  {
    name: "virtualization help",
    status: welcomeStatus(),
    invoke: (m) => m.setupHelp("virtualization"),
    calls: [["SetupHelp", ["virtualization"]]],
    texts: operationTexts.virtualizationHelp,
    place: "main",
  },
  {
    name: "requirements help",
    status: welcomeStatus(),
    invoke: (m) => m.setupHelp("requirements"),
    calls: [["SetupHelp", ["requirements"]]],
    texts: operationTexts.requirementsHelp,
    place: "main",
  },
  {
    name: "start Docker",
    status: freshStatus({ dockerReady: false }, { primaryAction: "start_docker", primaryLabel: "Start Docker Desktop" }),
    invoke: (m) => m.runPrimary(),
    calls: [["StartDocker", []]],
    texts: operationTexts.startDocker,
    place: "main",
  },
];

describe("operations", () => {
  it.each(operationRows)("$name: its call, progress, notice and place", async (row) => {
    const t = setup(row.status);
    t.model.start();
    await flush();
    void row.invoke(t.model);
    await flush();
    const progress = row.progress ?? row.texts.progress;
    expect(t.snap()).toMatchObject({ actionProgress: progress, progressText: progress, busy: true, place: row.place });
    const reads = t.services.callsOf("Status").length;
    for (const [method, args] of row.calls) {
      expect(t.services.callsOf(method as never).at(-1)).toEqual(args);
      t.services.resolve(method as never, method === "Open" ? "" : undefined);
      await flush();
    }
    // The status is read again before the progress goes.
    expect(t.services.callsOf("Status").length).toBe(reads + 1);
    expect(t.snap()).toMatchObject({ actionProgress: "", errorText: "", notice: row.texts.notice ?? "", place: row.place });
    expect(t.snap().advancedOpen).toBe(row.place === "channels");
  });

  it.each(operationRows)("$name: its failure text", async (row) => {
    const t = setup(row.status);
    t.model.start();
    await flush();
    void row.invoke(t.model);
    await flush();
    t.services.reject(row.calls[0]![0] as never, launcherError("docker: Error response from daemon: boom"));
    await flush();
    expect(t.snap().actionProgress).toBe("");
    if (row.cleared) {
      expect(t.snap()).toMatchObject({ failureText: "", errorText: "" });
    } else {
      expect(t.snap()).toMatchObject({ failureText: row.texts.failure, errorText: "docker: Error response from daemon: boom" });
    }
    expect(t.snap().notice).toBe("");
  });

  it("shows the failure of Open after a start and open, and field errors as the message alone", async () => {
    const t = setup(downloadedStatus());
    t.model.start();
    await flush();
    void t.model.startAndOpen();
    await flush();
    t.services.resolve("Execute");
    await flush();
    t.services.reject("Open", launcherError("open", ["Wintrope isn’t responding yet. Try again when it’s ready."]));
    await flush();
    expect(t.snap()).toMatchObject({
      failureText: "Wintrope isn’t responding yet. Try again when it’s ready.",
      errorText: "Wintrope isn’t responding yet. Try again when it’s ready.",
    });
  });

  it("runs one action at a time and ignores a second request", async () => {
    const t = setup(runningStatus());
    t.model.start();
    await flush();
    void t.model.openFiles();
    void t.model.open();
    void t.model.maintain("stop");
    await flush();
    expect(t.services.calls.map((c) => c.method).filter((m) => m !== "Status" && m !== "Remote" && m !== "CheckForUpdates")).toEqual(["OpenFiles"]);
    expect(t.snap().pending).toBeNull();
    t.services.resolve("OpenFiles");
    await flush();
    void t.model.open();
    await flush();
    expect(t.services.callsOf("Open")).toHaveLength(1);
  });

  it("checks setup as a status read asked afresh, whose failure marks the status unreachable", async () => {
    const t = setup(freshStatus({ dockerReady: false }, { primaryAction: "refresh", primaryLabel: "Check again" }));
    t.model.start();
    await flush();
    const polls = t.services.callsOf("Status").length;
    void t.model.runPrimary();
    await flush();
    expect(t.snap().progressText).toBe("Checking setup…");
    expect(t.services.callsOf("Status")).toHaveLength(polls);
    t.services.reject("CheckStatus", new Error("gone"));
    await flush();
    expect(t.snap()).toMatchObject({ unreachable: true, actionProgress: "", failureText: "", errorText: "" });
    expect(t.services.waitingOn("CheckStatus")).toBe(0);
  });

  it("clears the notice 30 s after it was set", async () => {
    const t = setup(stoppedStatus());
    t.model.start();
    await flush();
    void t.model.maintain("repair", "repair");
    await flush();
    t.services.resolve("Execute");
    await flush();
    expect(t.snap().notice).toBe(operationTexts.repair.notice);
    await vi.advanceTimersByTimeAsync(29_999);
    expect(t.snap().notice).toBe(operationTexts.repair.notice);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.snap().notice).toBe("");
  });
});

describe("maintenance", () => {
  it.each([
    ["apply, nothing running", "apply", stoppedStatus({ prepared: imageOf("1.1.0"), canApply: true }), false],
    ["repair, nothing running", "repair", stoppedStatus(), false],
    ["apply while running", "apply", runningStatus({ prepared: imageOf("1.1.0"), canApply: true }), true],
    ["repair while running", "repair", runningStatus(), true],
    ["revert, nothing running", "revert", stoppedStatus({ previous: imageOf("0.9.0"), canRevert: true }), true],
    ["stop", "stop", runningStatus(), true],
  ] as const)("%s", async (_, action, status, asks) => {
    const t = setup(status);
    t.model.start();
    await flush();
    void t.model.maintain(action, action === "repair" ? "repair" : "updates");
    await flush();
    if (!asks) {
      expect(t.snap().pending).toBeNull();
      expect(t.services.callsOf("Execute").at(-1)).toEqual([
        req(action, { preparedImageID: action === "apply" ? imageOf("1.1.0").imageID : "" }),
      ]);
      return;
    }
    expect(t.services.callsOf("Execute")).toHaveLength(0);
    const place = action === "repair" ? "repair" : action === "apply" ? "updates" : "main";
    expect(t.snap().pending).toEqual({
      action,
      preparedImageID: status.prepared?.imageID ?? "",
      place: action === "repair" ? "repair" : "updates",
    });
    // The stored image is applied even if the status moved on meanwhile.
    t.setStatus(runningStatus({ prepared: imageOf("1.2.0"), canApply: true }));
    await vi.advanceTimersByTimeAsync(2000);
    void t.model.confirm();
    await flush();
    expect(t.snap().pending).toBeNull();
    expect(t.snap().place).toBe(place);
    expect(t.services.callsOf("Execute")).toEqual([
      [req(action, { confirmInterruption: true, preparedImageID: action === "apply" ? imageOf("1.1.0").imageID : "" })],
    ]);
  });

  it("cancelling clears the confirmation and runs nothing", async () => {
    const t = setup(runningStatus());
    t.model.start();
    await flush();
    void t.model.maintain("stop");
    t.model.cancelConfirmation();
    void t.model.confirm();
    await flush();
    expect(t.snap().pending).toBeNull();
    expect(t.services.callsOf("Execute")).toHaveLength(0);
  });

  it("the update dialog applies with confirmInterruption true in the main place", async () => {
    const t = setup(runningStatus({ prepared: imageOf("1.1.0"), canApply: true }));
    t.model.start();
    await flush();
    void t.model.applyUpdate();
    await flush();
    expect(t.snap().pending).toBeNull();
    expect(t.snap().place).toBe("main");
    expect(t.services.callsOf("Execute")).toEqual([
      [req("apply", { preparedImageID: imageOf("1.1.0").imageID, confirmInterruption: true })],
    ]);
  });
});

describe("automatic continuation", () => {
  it("continues an automatic setup once per poll, and not while an error shows", async () => {
    const t = setup(continuingSetupStatus());
    t.model.start();
    await flush();
    expect(t.snap()).toMatchObject({ busy: true });
    expect(t.services.callsOf("Setup")).toEqual([[{ action: "continue", startOnLogin: false }]]);
    t.services.resolve("Setup");
    await flush();
    // The runner's own read does not start another step at once.
    expect(t.services.callsOf("Setup")).toHaveLength(1);
    expect(t.snap().progressText).toBe("Continuing setup…");

    await vi.advanceTimersByTimeAsync(2000);
    expect(t.services.callsOf("Setup")).toHaveLength(2);
    t.services.reject("Setup", launcherError("setup: wsl --install failed"));
    await flush();
    expect(t.snap()).toMatchObject({ errorText: "setup: wsl --install failed", busy: false, progressText: "Continuing setup…" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(t.services.callsOf("Setup")).toHaveLength(2);

    // The next action clears the error, and the setup goes on by itself.
    void t.model.runPrimary();
    await flush();
    t.services.resolve("Setup");
    await flush();
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.services.callsOf("Setup")).toHaveLength(4);
  });

  it("does not continue while the status is busy or unreachable", async () => {
    const t = setup(continuingSetupStatus({ busy: "Installing Windows support…" }));
    t.model.start();
    await flush();
    expect(t.snap().progressText).toBe("Installing Windows support…");
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.services.callsOf("Setup")).toHaveLength(0);
  });

  it("does not continue on the last status told while the launcher stops answering", async () => {
    const t = setup(continuingSetupStatus());
    t.model.start();
    await flush();
    expect(t.services.callsOf("Setup")).toHaveLength(1);
    let answering = false;
    t.services.answers.Status = () => {
      if (!answering) throw new Error("no answer");
      return continuingSetupStatus();
    };
    t.services.resolve("Setup");
    await vi.advanceTimersByTimeAsync(4000);
    expect(t.snap()).toMatchObject({ unreachable: true, status: continuingSetupStatus() });
    expect(t.services.callsOf("Setup")).toHaveLength(1);
    answering = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().unreachable).toBe(false);
    expect(t.services.callsOf("Setup")).toHaveLength(2);
  });
});

describe("server-image update check", () => {
  async function checking(status: Status) {
    const t = setup(status);
    t.model.start();
    await flush();
    return t;
  }

  it.each([
    ["running and idle", runningStatus(), true],
    ["Docker not ready", runningStatus({ dockerReady: false }), false],
    ["busy", runningStatus({ busy: "Stopping Wintrope…" }), false],
    ["guided setup active", runningStatus({ setup: { active: true, automatic: false, canConfigure: false, startOnLogin: true } }), false],
    ["primary action refresh", runningStatus({}, { primaryAction: "refresh" }), false],
  ])("is allowed only while nothing stands in the way: %s", async (_, status, allowed) => {
    const t = await checking(status);
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(allowed ? 1 : 0);
    t.focus();
    await flush();
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(allowed ? 1 : 0);
    // A place's check runs all the same (or joins the one running).
    void t.model.checkImageUpdate("footer").catch(() => undefined);
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(1);
  });

  it("checks at once, every 6 hours and on focus, one check at a time", async () => {
    const t = await checking(runningStatus());
    t.focus();
    const fromFooter = t.model.checkImageUpdate("footer");
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(1);
    expect(t.snap().imageCheck.checking).toBe(true);
    t.services.resolve("CheckForUpdates", update("1.1.0"));
    await expect(fromFooter).resolves.toEqual(update("1.1.0"));
    expect(t.snap().imageCheck).toMatchObject({ checking: false, result: update("1.1.0") });
    expect(t.snap().offer).toEqual({ ready: false, version: "1.1.0", channel: "latest", changelog: "# 1.1.0" });

    t.focus();
    await flush();
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(2);
    t.services.resolve("CheckForUpdates", update("1.1.0"));
    await vi.advanceTimersByTimeAsync(imageCheckIntervalMs);
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(3);
  });

  it("drops an answer about an image that changed meanwhile and asks again", async () => {
    const t = await checking(runningStatus());
    t.setStatus(runningStatus({ installed: imageOf("1.1.0"), imageID: imageOf("1.1.0").imageID }));
    await vi.advanceTimersByTimeAsync(2000);
    t.services.resolve("CheckForUpdates", update("1.1.0"));
    await flush();
    expect(t.snap().imageCheck.result).toBeNull();
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(2);
    t.services.resolve("CheckForUpdates", update("1.1.0", { available: false }));
    await flush();
    expect(t.snap().imageCheck.result).toEqual(update("1.1.0", { available: false }));
    expect(t.snap().offer).toBeNull();

    // A busy spell stops the checks but keeps what is known; they start
    // again after it, and an answer from during it is dropped.
    t.services.answers.Status = () => runningStatus({ installed: imageOf("1.1.0"), imageID: imageOf("1.1.0").imageID, busy: "Downloading Wintrope…" });
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.snap().imageCheck.result).toEqual(update("1.1.0", { available: false }));
    t.focus();
    await vi.advanceTimersByTimeAsync(imageCheckIntervalMs);
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(2);
    t.services.answers.Status = () => runningStatus({ installed: imageOf("1.1.0"), imageID: imageOf("1.1.0").imageID });
    await vi.advanceTimersByTimeAsync(2000);
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(3);
  });

  it("passes a failure to the place that asked, dropping the result, and keeps quiet about a timer's", async () => {
    const t = await checking(runningStatus());
    t.services.resolve("CheckForUpdates", update("1.1.0"));
    await flush();
    t.focus();
    await flush();
    t.services.reject("CheckForUpdates", launcherError("check Wintrope updates: no route"));
    await flush();
    expect(t.snap().imageCheck).toEqual({ checking: false, result: update("1.1.0") });

    // A place joins a check the timer started, and gets its failure.
    t.focus();
    await flush();
    const asked = t.model.checkImageUpdate("footer");
    t.services.reject("CheckForUpdates", launcherError("check Wintrope updates: no route"));
    await expect(asked).rejects.toThrow("check Wintrope updates: no route");
    expect(t.snap().imageCheck).toEqual({ checking: false, result: null });
    expect(t.services.callsOf("CheckForUpdates")).toHaveLength(3);
  });
});
