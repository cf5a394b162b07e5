// The guided setup on the simulated Windows computer with the launcher
// killed outright (SIGKILL) inside each of its steps and started again, as a
// crash or a power cut would leave it: while WSL installs, while Windows is
// asked to restart, while Docker installs and opens after the restart, and
// during the finishing download. Each time the stored setup record must be
// whole (its warnings kept, nothing staged left beside it), the status must
// offer what the screens would from that record, and going on as the
// interface would must end with Wintrope running and no finished step of the
// computer done again. The calls go to the host straight from the test, with
// no page: the interface would continue on its own where this test waits.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before } from "node:test";

import {
  SimulatedWindows,
  browserAddress,
  callHost,
  docker,
  managedContainer,
  startRig,
  step,
  stopRig,
  until,
} from "./harness.mjs";

const { resumeEntry, dockerEntry } = SimulatedWindows;
const noResume = "Setup won’t resume automatically after a Windows restart. Open Wintrope Launcher yourself to continue.";

let rig;
let windows;

before(async () => {
  rig = await startRig({
    browser: false,
    prepare(host) {
      windows = new SimulatedWindows(host);
    },
  });
});

after(async () => {
  await stopRig(rig);
});

const change = (patch) => windows.change(patch);
const machine = () => windows.machine();
const status = () => callHost(rig.host, "DeploymentService.Status");
const setup = (action) => callHost(rig.host, "DeploymentService.Setup", [{ action, startOnLogin: true }]);

// The settings record as it lies on disk; it must always read whole.
function storedRecord() {
  const text = readFileSync(join(rig.host.settings, "deployment.json"), "utf8");
  try {
    return JSON.parse(text);
  } catch (e) {
    assert.fail(`the settings record is damaged (${e.message}):\n${text}`);
  }
}

// A setup call the test will cut: started, and settled either way.
function cutCall(action) {
  return setup(action).then(
    () => "answered",
    () => "cut",
  );
}

// Waits until the launcher is inside the held operation with the record
// saved as expected, kills it there, and starts it again: the record is as
// it was, nothing staged is left beside it, and the held call never
// answered.
async function killInside(call, { operation, calls, record }) {
  await until(`the launcher inside ${operation}`, () => (machine().calls[operation] ?? 0) === calls);
  assert.deepEqual(storedRecord().setup, record, `the setup record while ${operation} runs`);
  await rig.host.kill();
  assert.equal(await call, "cut", `the killed launcher answered the call into ${operation}`);
  change({ holds: [] });
  await startAgain();
  assert.deepEqual(storedRecord().setup, record, `the setup record after the kill inside ${operation}`);
}

// The launcher started again, by the user or (with --resume-setup) by the
// run-once entry.
async function startAgain(extra = []) {
  const flags = rig.host.extra;
  rig.host.extra = [...flags, ...extra];
  await rig.host.start();
  rig.host.extra = flags;
  const staged = readdirSync(rig.host.settings).filter((name) => name.startsWith(".deployment-"));
  assert.deepEqual(staged, [], "a staged settings record was left beside the record");
}

// The status's setup part and the screen it offers; a cut step is no
// failure to show.
async function offers(expected) {
  const s = await status();
  assert.deepEqual(
    { setup: s.setup, action: s.view.primaryAction, waitingForDocker: s.view.waitingForDocker },
    expected,
  );
  assert.equal(s.lastFailure, undefined);
  return s;
}
const restartOffered = { active: true, automatic: false, canConfigure: false, startOnLogin: true };
const continuing = { active: true, automatic: true, canConfigure: false, startOnLogin: true };
const messages = (s) => (s.warnings ?? []).map((w) => w.message);

step("killed while WSL installs: the restart is offered in the same Windows session, its warning kept", async () => {
  const s = await offers({
    setup: { active: false, automatic: false, canConfigure: true, startOnLogin: true },
    action: "setup",
    waitingForDocker: false,
  });
  assert.equal(s.view.title, "Let’s set up Wintrope");
  const boot = machine().bootID;

  // The run-once entry can't be written: the setup goes on with a warning
  // that every later record must keep until the entry is written.
  change({ holds: ["InstallWSL"], failures: { SetResume: "Access is denied." } });
  const call = cutCall("begin");
  await killInside(call, {
    operation: "InstallWSL",
    calls: 1,
    record: { phase: "working", restartBootID: boot, startOnLogin: true, warnings: [noResume] },
  });
  assert.equal(machine().wsl, "install", "the killed install did not finish");

  const after = await offers({ setup: restartOffered, action: "restart_setup", waitingForDocker: false });
  assert.equal(after.view.title, "Restart to continue setup");
  assert.deepEqual(messages(after), [noResume]);
});

step("killed while Windows is asked to restart in phase restart: the restart offered again, and it brings the launcher back", async () => {
  // The restart the screen offers; the computer restarts without the
  // run-once entry, so the user opens the launcher.
  await setup("restart");
  assert.equal(machine().restartRequested, true);
  await rig.host.kill();
  assert.equal(windows.reboot(), "");
  await startAgain();
  await offers({ setup: continuing, action: "continue_setup", waitingForDocker: false });

  // Going on installs WSL, which needs a restart this time.
  await setup("continue");
  const boot = machine().bootID;
  const restart = { phase: "restart", restartBootID: boot, startOnLogin: true, warnings: [noResume] };
  assert.deepEqual(storedRecord().setup, restart);
  await offers({ setup: restartOffered, action: "restart_setup", waitingForDocker: false });

  change({ holds: ["Restart"] });
  await killInside(cutCall("restart"), { operation: "Restart", calls: 2, record: restart });
  assert.equal(machine().restartRequested, false, "the killed restart did not happen");
  assert.deepEqual(messages(await offers({ setup: restartOffered, action: "restart_setup", waitingForDocker: false })), [
    noResume,
  ]);

  // The entry can be written now: the warning goes, and the restart runs
  // the launcher again with it.
  change({ failures: { SetResume: null } });
  await setup("restart");
  assert.deepEqual(storedRecord().setup, { phase: "restart", restartBootID: boot, startOnLogin: true });
  assert.equal(machine().resume, resumeEntry);
  await rig.host.kill();
  assert.equal(windows.reboot(), resumeEntry);
  assert.equal(machine().wsl, "ready");
  change({ holds: ["InstallDocker"] });
  await startAgain(["--resume-setup"]);
  const s = await offers({ setup: continuing, action: "continue_setup", waitingForDocker: false });
  assert.deepEqual(messages(s), []);
});

step("killed while Docker installs after the restart: the setup continues by itself", async () => {
  const working = { phase: "working", startOnLogin: true };
  await killInside(cutCall("continue"), { operation: "InstallDocker", calls: 1, record: working });
  assert.equal(machine().dockerInstalled, false, "the killed install did not finish");
  await offers({ setup: continuing, action: "continue_setup", waitingForDocker: false });
});

step("killed while Docker Desktop opens: Open Docker is offered, then the setup continues once Docker answers", async () => {
  change({ holds: ["OpenDocker"] });
  await killInside(cutCall("continue"), {
    operation: "OpenDocker",
    calls: 1,
    record: { phase: "docker", startOnLogin: true },
  });
  assert.equal(machine().dockerInstalled, true);
  assert.equal(machine().dockerOpen, false, "the killed start did not finish");
  const s = await offers({
    setup: { active: true, automatic: false, canConfigure: false, startOnLogin: true },
    action: "open_docker_setup",
    waitingForDocker: true,
  });
  assert.equal(s.dockerReady, false);

  await setup("open_docker");
  await until("Docker to answer", async () => (await status()).dockerReady);
  await offers({ setup: continuing, action: "continue_setup", waitingForDocker: false });
});

step("killed during the finishing download: the setup continues, and ends with Wintrope running and nothing done twice", async () => {
  rig.releases.hold();
  const call = cutCall("continue");
  await until("the download to wait for its manifest", () => rig.releases.waitingCount() > 0);
  assert.deepEqual(storedRecord().setup, { phase: "working", startOnLogin: true });
  await rig.host.kill();
  assert.equal(await call, "cut");
  rig.releases.release();
  await startAgain();
  assert.deepEqual(storedRecord().setup, { phase: "working", startOnLogin: true });
  await offers({ setup: continuing, action: "continue_setup", waitingForDocker: false });

  await setup("continue");
  assert.deepEqual(rig.host.opened(), [browserAddress]);
  assert.equal((await fetch(browserAddress)).status, 200);
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.id });
  const owned = docker("container", "ls", "--all", "--quiet", "--filter", "label=com.wintrope.launcher=headless-v1");
  assert.equal(owned.split("\n").length, 1, "one managed container");

  const record = storedRecord();
  assert.deepEqual(record.setup, { phase: "complete", startOnLogin: true });
  assert.equal(record.installed?.imageID, rig.images.id);
  assert.ok(record.images.includes(rig.images.id));
  assert.deepEqual(record.images, [...new Set(record.images)], "the record's images hold duplicates");
  const s = await status();
  assert.equal(s.setup.active, false);
  assert.equal(s.containerState, "running");
  assert.equal(s.lastFailure, undefined);
  assert.deepEqual(s.warnings ?? [], []);

  // Each step of the computer finished once; the calls beyond are the ones
  // the kills cut short before they did anything.
  const m = machine();
  const { InstallWSL, Restart, InstallDocker, OpenDocker, SetStartOnLogin } = m.calls;
  assert.deepEqual(
    { InstallWSL, Restart, InstallDocker, OpenDocker, SetStartOnLogin },
    { InstallWSL: 2, Restart: 3, InstallDocker: 2, OpenDocker: 2, SetStartOnLogin: 1 },
  );
  assert.equal(m.boots, 2);
  // A cut step was never taken for a failed one, in any run.
  assert.doesNotMatch(rig.host.log(), /launcher: setup failed/);
  assert.equal(m.resume, "", "the run-once entry was removed");
  assert.equal(m.startOnLogin, dockerEntry);
});
