// The guided setup of a Windows computer without Docker, clicked through in
// chromium on the simulated Windows computer (simulated_windows), whose
// Docker Desktop is this machine's own Docker client and the test bed's
// engine, against the release service: the first screen, a declined
// administrator prompt and Try again, the WSL install that asks for a
// restart, the restart of the computer that brings the launcher back, and
// the setup going on by itself through Docker's install and start to
// Wintrope running at its browser address. Each step builds on the one
// before.
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before } from "node:test";

import {
  browserAddress,
  cardSays,
  managedContainer,
  openPage,
  SimulatedWindows,
  see,
  startRig,
  status,
  step,
  stopRig,
  until,
} from "./harness.mjs";

const { resumeEntry, dockerEntry } = SimulatedWindows;
const declined = "exit status 1: This command cannot be run due to the error: The operation was canceled by the user.";

let rig;
let page;
let windows;

before(async () => {
  rig = await startRig({
    prepare(host) {
      // No Docker client on the launcher's PATH: Docker is not installed.
      windows = new SimulatedWindows(host);
    },
  });
  page = rig.page;
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  await stopRig(rig);
});

const change = (patch) => windows.change(patch);
const machine = () => windows.machine();
// The setup record in the launcher's settings record.
function setupRecord() {
  const file = join(rig.host.settings, "deployment.json");
  return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).setup : undefined;
}

const heading = (name) => page.getByRole("heading", { name, exact: true });

step("a fresh Windows computer without Docker: the chooser, then the first setup screen", async () => {
  await see(page, "Where should Wintrope run?");
  await page.getByRole("button", { name: "Continue" }).click();

  await heading("Let’s set up Wintrope").waitFor();
  // The description's second paragraph, in the same block as the first.
  await page.getByText(/We’ll install Docker, then download and start Wintrope for you\./).waitFor();
  const startOnLogin = page.getByRole("checkbox", { name: "Start Wintrope when I sign in to Windows" });
  assert.equal(await startOnLogin.isChecked(), true);
  assert.equal(await startOnLogin.isEnabled(), true);
  const s = await status(page);
  assert.deepEqual(s.setup, { active: false, automatic: false, canConfigure: true, startOnLogin: true });
  assert.equal(setupRecord(), undefined);
});

step("a declined administrator prompt: Setup couldn’t finish, and Try again goes on to the WSL install", async () => {
  change({ failures: { InstallWSL: declined } });
  await page.getByRole("button", { name: "Set up Wintrope" }).click();

  await heading("Setup couldn’t finish").waitFor();
  const problem = page
    .getByRole("alert")
    .filter({ hasText: "Setup couldn’t finish. Try again: we’ll check what’s already installed and continue from there." });
  await problem.getByRole("button", { name: "Details" }).click();
  await problem.getByText(declined).waitFor();
  assert.deepEqual(setupRecord(), { phase: "failed", startOnLogin: true, failure: declined });
  // The choice was made: it is not offered again.
  assert.equal(await page.getByRole("checkbox").count(), 0);
  assert.equal(machine().wsl, "install");

  // Approved this time: the screen asks for the prompt while WSL installs.
  change({ failures: { InstallWSL: null }, holds: ["InstallWSL"] });
  await page.getByRole("button", { name: "Try again" }).click();
  await see(page, "Approve the Windows administrator prompt, then follow the installer. Keep this window open.");
  await page.getByRole("status").filter({ hasText: "Installing Windows support…" }).waitFor();
  change({ holds: [] });

  await heading("Restart to continue setup").waitFor({ timeout: 30_000 });
  await see(page, "Save your work first. We’ll restart your computer and continue setting up Wintrope after you sign back in.");
  const m = machine();
  assert.equal(m.wsl, "ready-after-restart", "WSL was installed");
  assert.equal(m.calls.InstallWSL, 2);
  assert.equal(m.resume, resumeEntry, "the run-once entry brings the launcher back");
  assert.deepEqual(setupRecord(), { phase: "restart", restartBootID: m.bootID, startOnLogin: true });
});

step("Restart and continue asks the computer to restart; after it the launcher comes back and the setup goes on by itself", async () => {
  await page.getByRole("button", { name: "Restart and continue" }).click();
  await until("the restart request", () => machine().restartRequested);
  // The same Windows session still runs: once the call ends, the restart
  // is offered again, without a failure.
  await page.getByRole("button", { name: "Restart and continue" }).waitFor();
  await heading("Restart to continue setup").waitFor();
  assert.equal(await page.getByRole("alert").count(), 0);
  const m = machine();
  assert.equal(m.calls.Restart, 1);
  assert.equal(m.resume, resumeEntry);
  assert.deepEqual(setupRecord(), { phase: "restart", restartBootID: m.bootID, startOnLogin: true });

  // Windows ends the launcher, restarts, and runs the run-once entry.
  await rig.context.close();
  await rig.host.stop();
  assert.equal(windows.reboot(), resumeEntry);
  assert.notEqual(machine().bootID, m.bootID);
  assert.equal(machine().resume, "", "Windows took the run-once entry out");
  // Docker's install waits, so the screen can be seen going on by itself.
  change({ holds: ["InstallDocker"] });
  rig.host.extra.push("--resume-setup");
  await rig.host.start();
  page = await openPage(rig);

  await page.getByRole("status").filter({ hasText: "Downloading Docker…" }).waitFor();
  await see(page, "Keep this window open while we finish.");
  assert.equal(machine().calls.InstallDocker, 1);

  // Docker is installed before it is opened: its client where Docker
  // Desktop puts it, the setup at its Docker step.
  change({ holds: ["OpenDocker"] });
  await until("Docker's start", () => machine().calls.OpenDocker === 1);
  assert.deepEqual([machine().dockerInstalled, machine().dockerOpen], [true, false]);
  assert.equal(setupRecord().phase, "docker");
  assert.ok(existsSync(join(rig.host.home, ".docker", "bin", "docker")));
  change({ holds: [] });

  // Docker opened and ready, then Wintrope downloaded, applied, started and
  // opened in the browser.
  await cardSays(page, "Running");
  await until("the opened address", () => rig.host.opened().length > 0);
  assert.deepEqual(rig.host.opened(), [browserAddress]);
  const answer = await fetch(browserAddress);
  assert.equal(answer.status, 200);
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.id });

  const done = machine();
  assert.equal(done.dockerInstalled, true);
  assert.equal(done.dockerOpen, true);
  assert.deepEqual([done.calls.InstallDocker, done.calls.OpenDocker, done.calls.Restart], [1, 1, 1]);
  assert.equal(done.resume, "", "the run-once entry was removed");
  assert.equal(done.startOnLogin, dockerEntry, "Docker starts at sign-in, as chosen");
  assert.deepEqual(setupRecord(), { phase: "complete", startOnLogin: true });
  const s = await status(page);
  assert.equal(s.setup.active, false);
  assert.equal(s.dockerContext, "desktop-linux", "the engine was reached through Docker Desktop's context");
  assert.equal(s.installed?.release?.version, "1.0.0");
  assert.deepEqual(s.warnings ?? [], []);
  assert.equal(s.lastFailure, undefined);
});

step("a restart after the setup ends Docker Desktop; its start at sign-in brings it back, and without that it stays closed", async () => {
  await rig.context.close();
  await rig.host.stop();
  assert.equal(windows.reboot(), "", "no run-once entry is left");
  assert.equal(machine().dockerOpen, true, "Docker Desktop started at sign-in");
  await rig.host.start();
  page = await openPage(rig);
  await until("Docker to answer", async () => (await status(page)).dockerReady);
  assert.equal((await status(page)).containerState, "running");

  // Without the entry, the next restart leaves Docker Desktop closed: the
  // engine no longer answers through its context.
  change({ startOnLogin: "" });
  await rig.context.close();
  await rig.host.stop();
  windows.reboot();
  assert.equal(machine().dockerOpen, false);
  await rig.host.start();
  page = await openPage(rig);
  await until("Docker to be seen closed", async () => (await status(page)).dockerReady === false);
});
