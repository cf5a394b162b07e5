// The cloud screens clicked through in chromium against the test host, whose
// cloud accounts reach the providers' strict fakes on loopback HTTPS: a
// wrong and then a right Hetzner token, a location and a size picked with
// their prices, the server created, and followed through its start-up into
// setup on the server test host (scripts/testbed/server.sh). The created
// server's public address is this machine's loopback; the test host dials
// its port 22 at the server host's relay. The relay refuses connections
// until the server host is made the created server (its login key and
// preset host key), as a booting server does; it is put back at the end.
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
// Setup's first steps on the server under load on two cores.
const setupTime = 300_000;

const serverScript = join(sourceDir, "scripts", "testbed", "server.sh");
const serverState = process.env.SERVER_STATE ?? "/tmp/wintrope-testbed/server";
const server = {
  record: () => JSON.parse(readFileSync(join(serverState, "server.json"), "utf8")),
  control: (args, input = "") => execFileSync(serverScript, args, { encoding: "utf8", input }),
};

// The Ed25519 private key in the user data's literal block.
function hostPrivateKey(userData) {
  const m = /^  ed25519_private: \|\n((?:    .*\n)+)/m.exec(userData);
  assert.ok(m, "the user data holds the server's host key");
  return m[1].replace(/^    /gm, "");
}

let dir;
let fakes;
let releases;
let host;
let browser;
let page;
const problems = [];

before(async () => {
  server.control(["reset"]);
  server.control(["relay", "stop"]);
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-cloud-"));
  fakes = new CloudFakes();
  await fakes.start();
  releases = new ReleaseService(join(dir, "releases"));
  releases.publish("stable", "1.0.0", server.record().images.healthy.ref);
  await releases.start();
  host = new Host(dir, releases);
  const f = fakes.info;
  host.extra = ["--hetzner-api", f.hetzner, "--digitalocean-api", f.digitalocean, "--cloud-ca", f.ca,
    "--ssh-redirect", `127.0.0.1:22=127.0.0.1:${server.record().port}`];
  host.withoutDocker();
  await host.start();
  browser = await launchChromium();
  page = await openPage({ browser, host, problems });
});

after(async () => {
  try {
    await browser?.close();
    await host?.stop();
    await releases?.stop();
    await fakes?.stop();
  } finally {
    server.control(["reset"]);
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(problems, [], "the page threw");
});

// The steps build on each other; a failure says what the page showed and
// the launcher's log.
let broken = false;
function flow(name, body) {
  test(name, { timeout: 4 * actionTime }, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await body(t);
    } catch (err) {
      broken = true;
      const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      err.message += `\n--- the page showed:\n${shown}\n--- the launcher's log:\n${host.log().slice(-6000)}`;
      throw err;
    }
  });
}

const see = (text, timeout = actionTime) => page.getByText(text, { exact: true }).first().waitFor({ timeout });
const button = (name) => page.getByRole("button", { name, exact: true });
const token = () => page.getByLabel("Hetzner API token", { exact: true });

flow("the provider choice leads to Hetzner's token step", async () => {
  await see("Where should Wintrope run?");
  await page.getByText("On your own server", { exact: true }).click();
  await button("Continue").click();
  await see("Choose a provider");
  await page.getByRole("radio").first().check();
  await button("Continue").click();
  await see("Connect Hetzner");
  await see("Launcher creates the server in your Hetzner project and sets up Wintrope on it.");
});

flow("a wrong token is refused under the field, the right one connects", async () => {
  await token().fill("not-the-token");
  await button("Connect").click();
  await see("Hetzner didn’t accept this token. Check that you copied all of it and that it wasn’t deleted.");
  assert.equal(await token().getAttribute("aria-invalid"), "true");
  assert.ok(await token().evaluate((el) => el === document.activeElement), "the token field has the focus");
  await token().fill(fakes.info.hetznerToken);
  await button("Connect").click();
  await see("Choose your server");
  // The token never reaches the page's storage.
  const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  assert.ok(!stored.includes(fakes.info.hetznerToken));
});

flow("the catalog shows cities, sizes and prices, and a cheaper city", async () => {
  await see("CX22 · 2 vCPU · 40 GB disk · €4.51/month");
  await see("4 GB is €3.99 a month in Helsinki.");
  await page.getByText(/^Monthly prices and stock from Hetzner at \d\d:\d\d, including VAT where it applies\. The server’s IPv4 address adds €0\.60 a month\./).waitFor();
  await page.getByRole("radio", { name: "Nuremberg" }).check();
  await page.getByText("CX32 · 4 vCPU · 80 GB disk · €7.59/month", { exact: true }).click();
  await button("Create server · €8.19 a month").waitFor();
  // The pick is saved for the next time.
  await until("the saved choice", async () => {
    const c = await callHost(host, "CloudProviderService.Choice", ["hetzner"]);
    return c.location === "nbg1" && c.serverType === "cx32";
  }, actionTime);
  // In the records file, which never holds the token.
  const records = JSON.parse(readFileSync(join(host.settings, "state", "hetzner.json"), "utf8"));
  assert.deepEqual(records.choice, { location: "nbg1", serverType: "cx32" });
  assert.equal(records.token, "");
});

flow("the server is created and followed through its start-up into setup", async () => {
  await button("Create server · €8.19 a month").click();
  await see("Setting up your server…");
  const [created] = await callHost(host, "CloudProviderService.Servers");
  assert.equal(created.cloudProvider, "hetzner");
  assert.equal(created.location, "nbg1");
  assert.equal(created.serverType, "cx32");
  assert.match(created.name, /^wintrope-[a-z0-9]{6}$/);
  assert.ok(created.deployment, "handed to remote deployment");
  // The start-up wait sees the server run; setup then waits for SSH at its
  // address, never asking the user to trust its preset host key.
  await see("Waiting for your server to accept connections…", 3 * actionTime);
  assert.equal((await callHost(host, "RemoteServerService.SetupStatus", [created.deployment])).phase, "connect");
  // The server finishes booting: the provider's login key and cloud-init's
  // host key in place, SSH accepted.
  const put = await fakes.created();
  assert.match(put.login_key, /^ssh-/);
  server.control(["created", put.login_key], hostPrivateKey(put.user_data));
  server.control(["relay", "start"]);
  // Setup signs in with the preset key, checks the server and fetches the
  // release onto it.
  let setup;
  await until("setup past its checks on the server", async () => {
    setup = await callHost(host, "RemoteServerService.SetupStatus", [created.deployment]);
    assert.notEqual(setup.state, "failed", setup.message + "\n" + (setup.details ?? ""));
    return ["download", "start", "ready"].includes(setup.phase);
  }, setupTime);
  assert.equal(setup.cloudProvider, "hetzner");
  assert.ok(setup.checks.length > 0, "the server's prerequisites were checked");
  assert.equal(await page.getByRole("dialog").count(), 0);
});
