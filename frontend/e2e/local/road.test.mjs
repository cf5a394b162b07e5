// This computer's main road, clicked through in chromium against the real
// back end, the test bed's engine and registry and a signed release service:
// the chooser, the first download with its progress, start and open, stop,
// start, repair (also of an image Docker lost), an update applied and the
// revert to the version before. Each step builds on the one before.
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before } from "node:test";

import {
  browserAddress,
  cardSays,
  dialog,
  docker,
  engineTime,
  idle,
  managedContainer,
  managedName,
  rpc,
  see,
  startRig,
  step,
  status,
  stopRig,
  until,
} from "./harness.mjs";

let rig;
let page;

before(async () => {
  rig = await startRig();
  page = rig.page;
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  await stopRig(rig);
});

const tools = () => page.getByRole("region", { name: "Tools" });

step("a fresh computer: the chooser, then the download with its progress", async () => {
  await see(page, "Where should Wintrope run?");
  await see(page, "Your conversations and memory are stored where Wintrope runs.");
  assert.equal(await page.getByRole("radio", { name: /^On this computer/ }).isChecked(), true);
  await page.getByRole("button", { name: "Continue" }).click();

  await page.getByRole("heading", { name: "Install Wintrope" }).waitFor();
  await see(page, "Wintrope opens in your web browser, and your data stays on this computer.");
  assert.equal(await page.getByRole("button", { name: "Back" }).isVisible(), true);

  // While the release service holds the manifest, the screen shows the
  // download under way and offers nothing else.
  rig.releases.hold();
  await page.getByRole("button", { name: "Download Wintrope" }).click();
  await until("the manifest request", () => rig.releases.waitingCount() > 0);
  await page.getByRole("status").filter({ hasText: "Verifying Wintrope release…" }).waitFor();
  await see(page, "Keep this window open while we finish.");
  assert.equal(await page.getByRole("button", { name: "Back" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Download Wintrope" }).count(), 0);
  rig.releases.release();

  await page.getByRole("heading", { name: "Wintrope is ready to start" }).waitFor({ timeout: engineTime });
  await see(page, "Wintrope is downloaded. Start it and it opens in your browser.");
  const s = await status(page);
  assert.equal(s.prepared?.release?.version, "1.0.0");
  assert.equal(s.prepared?.imageID, rig.images.id);
  assert.equal(docker("image", "inspect", "--format", "{{.Id}}", rig.images.ref), rig.images.id);
  // The pull's output went to the launcher log as it came.
  assert.match(rig.host.log(), /launcher: build\/download output: /);
  assert.equal(managedContainer(), null);
});

step("start and open: Wintrope runs and its address goes to the browser", async () => {
  await page.getByRole("button", { name: "Start and open Wintrope" }).click();
  await cardSays(page, "Running");
  await see(page, "On this computer");
  await see(page, "1.0.0");
  await see(page, "You can close this window. Wintrope keeps running in the background.");
  await until("the opened address", () => rig.host.opened().length > 0);
  assert.deepEqual(rig.host.opened(), [browserAddress]);
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.id });
  const answer = await fetch(browserAddress);
  assert.equal(answer.status, 200);
  await page.getByRole("button", { name: "Open Wintrope" }).waitFor();
});

step("stop asks first: Cancel keeps Wintrope running, Stop stops it", async () => {
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  const confirm = dialog(page, "Stop the app?");
  await confirm.waitFor();
  await confirm
    .getByText("Any work in progress will stop. Your saved data stays in place, and you can open the app again at any time.")
    .waitFor();
  // Cancel has the focus, so a stray Enter changes nothing.
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Cancel");
  await confirm.getByRole("button", { name: "Cancel" }).click();
  await confirm.waitFor({ state: "hidden" });
  await cardSays(page, "Running");
  assert.equal(managedContainer().state, "running");

  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await dialog(page, "Stop the app?").getByRole("button", { name: "Stop", exact: true }).click();
  await cardSays(page, "Stopped");
  assert.equal(managedContainer().state, "exited");
  await see(page, "Start runs Wintrope in the background without opening it.");
  await page.getByRole("button", { name: "Start and open", exact: true }).waitFor();
});

step("Start runs Wintrope in the background without opening it", async () => {
  await page.getByRole("button", { name: "Start", exact: true }).click();
  await cardSays(page, "Running");
  assert.equal(managedContainer().state, "running");
  await idle(page);
  assert.deepEqual(rig.host.opened(), [browserAddress], "nothing more was opened");
});

step("repair from the tools asks first while Wintrope runs and keeps the user's data", async () => {
  // Data in the folder on this computer and in the home volume.
  writeFileSync(join(rig.host.data, "notes.txt"), "kept");
  docker("container", "exec", managedName, "sh", "-c", "echo kept > /home/wintrope/volume-notes.txt");
  const before = docker("container", "inspect", "--format", "{{.Id}}", managedName);

  await tools().getByRole("button", { name: "Repair", exact: true }).click();
  const confirm = dialog(page, "Repair Wintrope?");
  await confirm
    .getByText(
      "Wintrope will reinstall the current version and restart. Your conversations, settings, and sign-ins are kept. Any work in progress will stop.",
    )
    .waitFor();
  await confirm.getByRole("button", { name: "Repair Wintrope" }).click();
  await tools().getByText("Repair finished. Your saved data has been kept.").waitFor({ timeout: engineTime });
  await cardSays(page, "Running");

  assert.notEqual(docker("container", "inspect", "--format", "{{.Id}}", managedName), before, "the container was replaced");
  assert.equal(readFileSync(join(rig.host.data, "notes.txt"), "utf8"), "kept");
  assert.equal(docker("container", "exec", managedName, "cat", "/home/wintrope/volume-notes.txt"), "kept");
});

step("an image Docker lost: repair downloads it again by its digest", async () => {
  docker("container", "rm", "--force", managedName);
  docker("image", "rm", "--force", rig.images.id);

  await see(page, "Docker no longer has your installed version. Repair downloads it again and sets Wintrope up. Your saved data is kept.");
  assert.equal((await status(page)).view.title, "Wintrope needs repair");
  // Nothing runs, so the repair needs no confirmation.
  await page.getByRole("button", { name: "Repair Wintrope" }).click();
  await cardSays(page, "Running");
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.id });
  assert.match(rig.host.log(), /launcher: Downloading Wintrope again…/);
  assert.equal(readFileSync(join(rig.host.data, "notes.txt"), "utf8"), "kept");
  // The next step asks for a download itself, which waits for no repair.
  await idle(page);
});

step("a newer release applied from the update strip, then the revert to the version before", async () => {
  rig.releases.publish("stable", "1.1.0", rig.images.nextRef);
  await rpc(page, "DeploymentService.Execute", [{ action: "download", channel: "latest", preparedImageID: "", confirmInterruption: false }]);

  await see(page, "Wintrope 1.1.0 is ready to apply");
  await page.getByRole("button", { name: "View update" }).click();
  const update = page.getByRole("dialog", { name: "What’s new in Wintrope 1.1.0" });
  await update.getByText("The update is downloaded.").waitFor();
  await update.getByText("Applying restarts Wintrope. Your conversations, settings, and sign-ins are kept.", { exact: false }).waitFor();
  await update.getByRole("button", { name: "Apply and restart" }).click();
  await update.waitFor({ state: "hidden" });
  await see(page, "Wintrope is running with the prepared version. Your saved data has been kept.");
  await cardSays(page, "Running");
  await see(page, "1.1.0");
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.nextId });

  await page.getByText("Serious problem with this version?").waitFor();
  await page.getByRole("button", { name: "Revert to Latest 1.0.0" }).click();
  const confirm = dialog(page, "Revert to Latest 1.0.0?");
  await confirm.getByText(/^Only do this if the current version has a serious problem for you\./).waitFor();
  await confirm.getByRole("button", { name: "Revert", exact: true }).click();
  await see(page, "Wintrope is running the previous version again.");
  await cardSays(page, "Running");
  await see(page, "1.0.0");
  assert.deepEqual(managedContainer(), { state: "running", image: rig.images.id });
  // The version reverted from is now the one to go back to.
  await page.getByRole("button", { name: "Revert to Latest 1.1.0" }).waitFor();
  assert.equal(readFileSync(join(rig.host.data, "notes.txt"), "utf8"), "kept");
});
