// A created Hetzner server on the server page, clicked through in chromium
// against the test host, the providers' fakes and the server test host
// (scripts/testbed/server.sh), which becomes each created server in turn: one
// server set up to the end and, after the launcher started again without its
// token, shown with its cloud details and removed with the token asked for
// (a wrong one first); one whose wipe fails because its SSH is cut, deleted
// without wiping; one that Hetzner says it does not have, given another token
// and then forgotten. E2E_SCREENSHOTS, when set, names a folder for the
// screenshots of the first server's pages in the window's sizes and themes.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchChromium } from "../chromium.mjs";
import { CloudFakes } from "../cloud-fakes.mjs";
import { callHost, Host, openPage, ReleaseService, sourceDir, until } from "../local/harness.mjs";

const actionTime = 60_000;
// A whole setup on the server under load.
const setupTime = 600_000;

const serverScript = join(sourceDir, "scripts", "testbed", "server.sh");
const serverState = process.env.SERVER_STATE ?? "/tmp/wintrope-testbed/server";
const server = {
  record: () => JSON.parse(readFileSync(join(serverState, "server.json"), "utf8")),
  control: (args, input = "") => execFileSync(serverScript, args, { encoding: "utf8", input }),
  exec: (command) => execFileSync(serverScript, ["exec", "sh", "-c", command], { encoding: "utf8" }),
};

// The Ed25519 private key in the user data's literal block.
function hostPrivateKey(userData) {
  const m = /^  ed25519_private: \|\n((?:    .*\n)+)/m.exec(userData);
  assert.ok(m, "the user data holds the server's host key");
  return m[1].replace(/^    /gm, "");
}

let fakes;
let releases;
// The rig as harness.openPage takes it.
const rig = { problems: [] };
const page = () => rig.page;

before(async () => {
  server.control(["reset"]);
  server.control(["relay", "stop"]);
  rig.dir = mkdtempSync(join(tmpdir(), "wl-e2e-cloud-removal-"));
  fakes = new CloudFakes();
  await fakes.start();
  releases = new ReleaseService(join(rig.dir, "releases"));
  releases.publish("stable", "1.0.0", server.record().images.healthy.ref);
  await releases.start();
  rig.host = new Host(rig.dir, releases);
  const f = fakes.info;
  rig.host.extra = ["--hetzner-api", f.hetzner, "--digitalocean-api", f.digitalocean, "--cloud-ca", f.ca,
    "--ssh-redirect", `127.0.0.1:22=127.0.0.1:${server.record().port}`];
  rig.host.withoutDocker();
  await rig.host.start();
  rig.browser = await launchChromium();
  await openPage(rig);
});

after(async () => {
  try {
    await rig.browser?.close();
    await rig.host?.stop();
    await releases?.stop();
    await fakes?.stop();
  } finally {
    server.control(["reset"]);
    if (rig.dir) rmSync(rig.dir, { recursive: true, force: true });
  }
  assert.deepEqual(rig.problems, [], "the page threw");
});

let broken = false;
function flow(name, body, timeout = 4 * actionTime) {
  test(name, { timeout }, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await body(t);
    } catch (err) {
      broken = true;
      const shown = await page().locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      const more = `\n--- the page showed:\n${shown}\n--- the launcher's log:\n${rig.host.log().slice(-6000)}`;
      err.message += more;
      if (typeof err.stack === "string") err.stack += more;
      throw err;
    }
  });
}

const see = (text, timeout = actionTime) => page().getByText(text, { exact: true }).first().waitFor({ timeout });
const button = (name) => page().getByRole("button", { name, exact: true });
const heading = (name) => page().getByRole("heading", { name, exact: true });
const removal = () => page().getByRole("dialog", { name: "Remove Wintrope from 127.0.0.1?" });
const tokenField = () => removal().getByLabel("Hetzner API token", { exact: true });
const typed = () => removal().getByLabel("Type 127.0.0.1 to confirm", { exact: true });

// From the chooser to a created server whose setup has begun; the record.
async function createServer() {
  await see("Where should Wintrope run?");
  await page().getByText("On your own server", { exact: true }).click();
  await button("Continue").click();
  await heading("Choose a provider").waitFor();
  await page().getByRole("radio").first().check();
  await button("Continue").click();
  await see("Connect Hetzner");
  const connected = page().getByText("Launcher is connected to your Hetzner project.", { exact: true });
  const form = page().getByLabel("Hetzner API token", { exact: true });
  await connected.or(form).first().waitFor({ timeout: actionTime });
  if (await connected.isVisible()) await button("Continue").click();
  else {
    await form.fill(fakes.info.hetznerToken);
    await button("Connect").click();
  }
  await see("Choose your server");
  await page().getByRole("radio", { name: "Nuremberg" }).check();
  await page().getByText("CX32 · 4 vCPU · 80 GB disk · €7.59/month", { exact: true }).click();
  const before = (await callHost(rig.host, "CloudProviderService.Servers")).map((s) => s.name);
  await button("Create server · €8.19 a month").click();
  await see("Setting up your server…");
  const record = (await callHost(rig.host, "CloudProviderService.Servers")).find((s) => !before.includes(s.name));
  assert.ok(record?.deployment, "the server was handed to remote deployment");
  return record;
}

// The server test host becomes the last created server and accepts SSH.
async function boot() {
  const put = await fakes.created();
  server.control(["created", put.login_key], hostPrivateKey(put.user_data));
  server.control(["relay", "start"]);
}

const setupOf = (record) => callHost(rig.host, "RemoteServerService.SetupStatus", [record.deployment]);

async function disconnect(record) {
  await button("Disconnect").click();
  await until("the server disconnected", async () => {
    const s = await setupOf(record);
    return !s.connected && s.state !== "running" && s.state !== "reconnecting";
  }, actionTime);
}

async function openRemovalDialog() {
  await button("Advanced").click();
  await heading("Advanced").waitFor();
  await page().getByRole("button", { name: "Remove Wintrope", exact: true }).click();
  await removal().waitFor();
}

let first;

flow("a Hetzner server is created and set up", async () => {
  first = await createServer();
  await boot();
  await button("Connect and open").or(button("Open Wintrope")).waitFor({ timeout: setupTime });
  const s = await setupOf(first);
  assert.equal(s.state, "ready");
  assert.equal(s.cloudProvider, "hetzner");
}, setupTime + actionTime);

// The launcher quits and starts again: the token is gone, the records stay.
flow("after a restart the page shows the cloud server's details", async () => {
  await rig.host.stop();
  await rig.host.start();
  await openPage(rig);
  assert.equal((await callHost(rig.host, "CloudProviderService.Status", ["hetzner"])).connected, false);
  assert.equal(first.label, "CX32");
  // The city of the server as Hetzner reported it.
  assert.ok(first.city);
  await see(`Hetzner · CX32 in ${first.city} · €7.59 a month`);
  assert.equal(await page().getByText("Your own server", { exact: false }).count(), 0);
  await button("Advanced").click();
  const card = page().getByRole("region", { name: "Hetzner server", exact: true });
  await card.waitFor();
  const rows = await card.innerText();
  for (const [label, value] of [
    ["Name", first.name],
    ["Server", "CX32 · 4 vCPU · 8 GB · 80 GB disk"],
    ["Location", first.city],
    ["Price", "€7.59, plus the IPv4 address"],
    ["Address", `127.0.0.1:22`],
    ["User", "root"],
  ]) {
    assert.match(rows, new RegExp(`${label}\\s+${value.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}`), `the row ${label}`);
  }
  await see("Deletes your server at Hetzner with everything on it, including your conversations.");
  await button("Back").click();
  await button("Connect and open").waitFor();
});

flow("screenshots of the home, the Advanced page and the removal dialog", async () => {
  const folder = process.env.E2E_SCREENSHOTS;
  for (const [width, height] of [
    [520, 640],
    [440, 480],
  ]) {
    for (const scheme of ["light", "dark"]) {
      await page().setViewportSize({ width, height });
      await page().emulateMedia({ colorScheme: scheme });
      // The buttons' colours ease into the new palette.
      await page().waitForTimeout(500);
      const name = (what) => (folder ? { path: join(folder, `cloud-${what}-${width}x${height}-${scheme}.png`) } : {});
      await button("Connect and open").waitFor();
      await page().screenshot(name("home"));
      await button("Advanced").click();
      await heading("Advanced").waitFor();
      // It opens at its top, wherever the home was scrolled to.
      const top = await heading("Advanced").boundingBox();
      assert.ok(top && top.y >= 0 && top.y + top.height <= height, `the Advanced heading is in view at ${width} by ${height}`);
      await page().screenshot(name("advanced"));
      await page().screenshot({ ...name("advanced-full"), fullPage: true });
      await page().getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      await tokenField().waitFor();
      await page().screenshot(name("removal"));
      await removal().getByRole("button", { name: "Cancel", exact: true }).click();
      await removal().waitFor({ state: "detached" });
      await button("Back").click();
    }
  }
  await page().setViewportSize({ width: 520, height: 640 });
  await page().emulateMedia({ colorScheme: "light" });
});

flow("removal: the cloud text, the token refused once, the wipe and the deletion at Hetzner", async () => {
  await openRemovalDialog();
  await removal()
    .getByText(
      "Launcher wipes Wintrope from your server, then deletes the server at Hetzner with everything on it: your conversations, settings and files, and the AI tools installed there with their sign-ins. Hetzner stops charging for it.",
      { exact: true },
    )
    .waitFor();
  await removal().getByText("To delete the server at Hetzner. Launcher keeps it only until it quits.", { exact: true }).waitFor();
  const submit = removal().getByRole("button", { name: "Remove Wintrope", exact: true });
  await typed().fill("127.0.0.1");
  assert.ok(await submit.isDisabled(), "not without a token");
  await tokenField().fill("not-the-token");
  await submit.click();
  await removal().getByText("Hetzner didn’t accept this token. Check that you copied all of it and that it wasn’t deleted.", { exact: true }).waitFor();
  assert.equal(await tokenField().getAttribute("aria-invalid"), "true");
  assert.ok(await tokenField().evaluate((el) => el === document.activeElement), "the token field has the focus");
  assert.deepEqual(await fakes.held(), { servers: 1, keys: 1 }, "nothing deleted yet");
  assert.match(server.exec("ls -d /var/lib/wintrope"), /wintrope/, "nothing wiped yet");
  await tokenField().fill(fakes.info.hetznerToken);
  await submit.click();
  await heading("Wintrope was removed").waitFor({ timeout: 4 * actionTime });
  await see("Launcher deleted this:");
  await page().getByText(new RegExp(`^Hetzner server ${first.name} \\(CX32 in ${first.city}\\) and everything on it$`)).waitFor();
  assert.match(await page().locator("ul").first().innerText(), /Conversations, settings and files/, "the wipe's items");
  assert.deepEqual(await fakes.held(), { servers: 0, keys: 0 }, "Hetzner holds neither the server nor its key");
  assert.equal(server.exec("ls -d /var/lib/wintrope* 2>/dev/null; true").trim(), "", "wiped");
  assert.equal(await page().getByText("Your server keeps running.", { exact: false }).count(), 0);
  await button("Done").click();
  await see("Where should Wintrope run?");
  assert.deepEqual(await callHost(rig.host, "CloudProviderService.Servers"), []);
  server.control(["relay", "stop"]);
}, 6 * actionTime);

flow("a wipe that cannot reach the server: deleted at Hetzner without wiping", async () => {
  const second = await createServer();
  await boot();
  // Setup got far enough to pin the release: a removal now wipes first.
  await until("a pinned release", async () => {
    const s = await setupOf(second);
    assert.notEqual(s.state, "failed", s.message + "\n" + s.details);
    return s.release.reference !== "";
  }, setupTime);
  server.control(["relay", "stop"]);
  server.control(["cut"]);
  await disconnect(second);
  await openRemovalDialog();
  assert.equal(await tokenField().count(), 0, "the token is held");
  await typed().fill("127.0.0.1");
  await removal().getByRole("button", { name: "Remove Wintrope", exact: true }).click();
  await removal()
    .getByText(
      "Launcher couldn’t wipe your server. Deleting it at Hetzner deletes everything on it anyway, with its disk. Forgetting it in Launcher only leaves it in your Hetzner project, and charged for.",
      { exact: true },
    )
    .waitFor({ timeout: 4 * actionTime });
  await removal().getByRole("button", { name: "Forget in Launcher only", exact: true }).waitFor();
  assert.deepEqual(await fakes.held(), { servers: 1, keys: 1 });
  await removal().getByRole("button", { name: "Delete at Hetzner without wiping", exact: true }).click();
  await heading("Wintrope was removed").waitFor({ timeout: 4 * actionTime });
  await page().getByText(new RegExp(`^Hetzner server ${second.name} \\(CX32 in ${second.city}\\) and everything on it$`)).waitFor();
  assert.deepEqual(await fakes.held(), { servers: 0, keys: 0 });
  await button("Done").click();
  await see("Where should Wintrope run?");
}, setupTime + 6 * actionTime);

flow("a server Hetzner says it does not have: another token, then forgotten", async () => {
  const third = await createServer();
  // Never reachable: setup waits for SSH until it is disconnected.
  await see("Waiting for your server to accept connections…", 3 * actionTime);
  await disconnect(third);
  await see("Continue setting up your server");
  await openRemovalDialog();
  await typed().fill("127.0.0.1");
  await fakes.gone(third.id);
  await removal().getByRole("button", { name: "Remove Wintrope", exact: true }).click();
  const gone = `Hetzner has no server ${third.name} with this token. Launcher can’t tell whether it has been deleted or is in another Hetzner project. Hetzner charges for it until it’s deleted. Look for ${third.name} in the Hetzner Console.`;
  await removal().getByText(gone, { exact: true }).waitFor({ timeout: actionTime });
  const another = removal().getByRole("button", { name: "Try another token", exact: true });
  assert.ok(await another.isDisabled(), "not without a token");
  assert.ok(await tokenField().evaluate((el) => el === document.activeElement), "the token field has the focus");
  await fakes.gone(third.id);
  await tokenField().fill(fakes.info.hetznerToken);
  await another.click();
  await removal().getByText(gone, { exact: true }).waitFor({ timeout: actionTime });
  await another.waitFor();
  assert.deepEqual(await fakes.held(), { servers: 1, keys: 1 }, "nothing deleted");
  await removal().getByRole("button", { name: "It’s not in the console, forget it", exact: true }).click();
  await see("Where should Wintrope run?");
  assert.deepEqual(await callHost(rig.host, "CloudProviderService.Servers"), []);
  assert.deepEqual(await callHost(rig.host, "RemoteServerService.Servers"), []);
}, 8 * actionTime);
