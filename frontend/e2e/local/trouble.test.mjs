// What this computer's screens show when things go wrong, against the real
// back end and the test bed: a start whose health check fails, the Docker
// engine stopped and started again, and a container of another application
// under the managed name. Wintrope is installed by the launcher's own calls
// first; each flow leaves it running for the next.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createServer } from "node:net";
import { join } from "node:path";
import { after, before } from "node:test";

import {
  cardSays,
  dialog,
  docker,
  engineTime,
  execute as executeIn,
  idle,
  installAndStart,
  managedContainer,
  managedName,
  rpc,
  see,
  startRig,
  step,
  status,
  stopRig,
  testbed,
  until,
} from "./harness.mjs";

let rig;
let page;

const execute = (action, more) => executeIn(page, action, more);

before(async () => {
  rig = await startRig();
  page = rig.page;
  await installAndStart(page);
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  await stopRig(rig);
});

step("a start whose health check fails: the failed start's words, and Try again once it is mended", async (t) => {
  await execute("stop", { confirmInterruption: true });
  await cardSays(page, "Stopped");
  rig.host.mark("test-unhealthy");
  t.after(() => rig.host.unmark("test-unhealthy"));

  await page.getByRole("button", { name: "Start", exact: true }).click();
  await cardSays(page, "Couldn’t start");
  await page
    .getByRole("alert")
    .filter({ hasText: "Wintrope’s startup health check failed. Check its container logs in Docker. Your data is kept." })
    .waitFor();
  const s = await status(page);
  assert.equal(s.lastFailure?.action, "start");
  assert.equal(s.lastFailure?.summary, "Wintrope couldn’t start");
  assert.equal(s.view.title, "Wintrope couldn’t start");
  // The container still runs, unhealthy: it can be stopped.
  await page.getByRole("button", { name: "Stop", exact: true }).waitFor();

  // The running container is only waited for again, so it is stopped
  // first; the next start runs the mended one.
  rig.host.unmark("test-unhealthy");
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await dialog(page, "Stop the app?").getByRole("button", { name: "Stop", exact: true }).click();
  await until("the stop", () => managedContainer().state === "exited");
  await page.getByRole("button", { name: "Try again" }).click();
  await cardSays(page, "Running");
  // The next flow's first action needs the start to be over.
  await idle(page);
  assert.equal((await status(page)).lastFailure, undefined);
});

step("a start while another program holds the port: the failure with Docker's words as its details", async (t) => {
  await execute("stop", { confirmInterruption: true });
  await cardSays(page, "Stopped");
  const holder = createServer();
  await new Promise((r) => holder.listen(8787, "127.0.0.1", r));
  t.after(() => new Promise((r) => holder.close(r)));

  await page.getByRole("button", { name: "Start", exact: true }).click();
  await cardSays(page, "Couldn’t start");
  const failure = page.getByRole("alert").filter({ hasText: "Another program is using port 8787, which Wintrope needs." });
  await failure.waitFor();
  const { view } = await status(page);
  assert.match(view.details, /address already in use|port is already allocated/);
  // The details show on request, and hide again.
  await failure.getByRole("button", { name: "Details" }).click();
  await failure.getByText(view.details, { exact: false }).waitFor();
  await failure.getByRole("button", { name: "Hide details" }).click();

  await new Promise((r) => holder.close(r));
  await page.getByRole("button", { name: "Try again" }).click();
  await cardSays(page, "Running");
});

step("Docker stopped: the screen waits for it, and Wintrope is back by itself once it runs again", async (t) => {
  try {
    execFileSync(join(testbed, "docker-stop.sh"), { stdio: ["ignore", "inherit", "inherit"] });
  } catch (e) {
    if (e.status === 3) return t.skip("the engine is not the test bed's own, so the test does not stop it");
    throw e;
  }
  try {
    await page.getByRole("heading", { name: "Start Docker" }).waitFor({ timeout: engineTime });
    await see(page, "Docker is installed but is not running. Start the app or Docker Engine service you use, then return here.");
    await see(page, "We’ll continue automatically once Docker is ready.");
    await page.getByRole("button", { name: "Check again" }).click();
    await page.getByRole("heading", { name: "Start Docker" }).waitFor();
    assert.equal((await status(page)).dockerReady, false);
  } finally {
    execFileSync(join(testbed, "docker-up.sh"), { stdio: ["ignore", "inherit", "inherit"] });
  }
  // The engine restarts the container (it was running); the home screen
  // returns without a click.
  await cardSays(page, "Running");
  assert.equal(managedContainer().state, "running");
  assert.match(rig.host.log(), /launcher: status check failed: /);
  assert.match(rig.host.log(), /launcher: status check succeeded again/);
});

step("a container of another application under the managed name: attention, and a report for support", async () => {
  docker("container", "rm", "--force", managedName);
  docker("container", "run", "--detach", "--name", managedName, rig.images.id);

  await page.getByRole("heading", { name: "Wintrope needs attention" }).waitFor({ timeout: engineTime });
  const problem = page
    .getByRole("alert")
    .filter({ hasText: "Wintrope couldn’t get ready to start. Copy the details and send them to support so we can help." });
  await problem.getByRole("button", { name: "Details" }).click();
  await problem.getByText('the container name "wintrope-launcher-headless" is already used by another application').waitFor();

  await page.getByRole("button", { name: "Copy for support" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor();
  await see(page, "Details copied. Paste them into your message to support.");
  assert.match(await rpc(page, "Demo.Clipboard"), /^Wintrope Launcher support report\n/);

  // Nothing of the user's was touched: the other container still runs.
  const other = managedContainer();
  assert.equal(other.state, "running");
  docker("container", "rm", "--force", managedName);
  await cardSays(page, "Stopped");
  await until("the screen to settle", async () => (await status(page)).containerState === "absent");
});
