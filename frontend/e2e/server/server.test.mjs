// The server screens clicked through in chromium against the server test
// host (scripts/testbed/server.sh: real sshd, sudo, systemd and Docker
// behind a relay on loopback). One real setup for the whole file: the form
// is first given bad input and a port that never answers, then the server
// is added with a pasted key and with the password-sudo user, set up,
// connected and opened through the tunnel, given a terminal, a new host key
// and its trust, and Wintrope is removed from it. Each step builds on the
// one before; the server is put back as it was found at the end.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { launchChromium } from "../chromium.mjs";
import { Host, ReleaseService, sourceDir, until } from "../local/harness.mjs";

const serverScript = join(sourceDir, "scripts", "testbed", "server.sh");
const serverState = process.env.SERVER_STATE ?? "/tmp/wintrope-testbed/server";
// A setup downloads and starts the image on the server; under load on two
// cores it takes minutes.
const setupTime = 600_000;
const actionTime = 120_000;

// The server test host as the script left it.
const server = {
  record: () => JSON.parse(readFileSync(join(serverState, "server.json"), "utf8")),
  clientKey: () => readFileSync(join(serverState, "keys", "client"), "utf8"),
  password(user) {
    const line = readFileSync(join(serverState, "passwords"), "utf8")
      .split("\n")
      .find((l) => l.startsWith(`${user} `));
    assert.ok(line, `no password for ${user}`);
    return line.slice(user.length + 1);
  },
  // How many connections the relay took since the server came up.
  accepted: () => readFileSync(join(serverState, "accepted"), "utf8").split("\n").filter(Boolean).length,
  control: (...args) => execFileSync(serverScript, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }),
  exec: (command) => server.control("exec", "sh", "-c", command),
};

// "SHA256:..." of an authorized-key line, as sshd and the launcher show it.
function fingerprint(line) {
  const blob = Buffer.from(line.split(" ")[1], "base64");
  return "SHA256:" + createHash("sha256").update(blob).digest("base64").replace(/=+$/, "");
}

let dir;
let releases;
let host;
let browser;
let page;
let port;
const problems = [];

before(async () => {
  server.control("reset");
  port = server.record().port;
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-server-"));
  releases = new ReleaseService(join(dir, "releases"));
  releases.publish("stable", "1.0.0", server.record().images.healthy.ref);
  await releases.start();
  host = new Host(dir, releases).withoutDocker();
  await host.start();
  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 520, height: 640 } });
  await context.addInitScript((token) => {
    window.__wintropeBridge = { token };
  }, host.door.token);
  page = await context.newPage();
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(host.door.url);
});

after(async () => {
  try {
    await browser?.close();
    await host?.stop();
    await releases?.stop();
  } finally {
    server.control("reset");
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
  assert.deepEqual(problems, [], "the page threw");
});

// The steps build on each other: after a failure the rest would only wait
// out their time limits. A failure also says what the page showed and the
// launcher's log.
let broken = false;
function flow(name, body, timeout = 4 * actionTime) {
  test(name, { timeout }, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await body(t);
    } catch (err) {
      broken = true;
      const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      const more = `\n--- the page showed:\n${shown}\n--- the launcher's log:\n${host.log().slice(-6000)}`;
      err.message += more;
      // Playwright's errors print their stack, written before.
      if (typeof err.stack === "string") err.stack += more;
      throw err;
    }
  });
}

const see = (text, timeout = actionTime) => page.getByText(text, { exact: true }).first().waitFor({ timeout });
const button = (name) => page.getByRole("button", { name, exact: true });
const heading = (name) => page.getByRole("heading", { name, exact: true });
const dialog = (name) => page.getByRole("dialog", { name });

// The form's controls.
const form = {
  address: () => page.getByLabel("Address", { exact: true }),
  port: () => page.getByLabel("Port", { exact: true }),
  user: () => page.getByLabel("User", { exact: true }),
  key: () => page.getByRole("radio", { name: "SSH key" }),
  passwordMethod: () => page.getByRole("radio", { name: "Password" }),
  privateKey: () => page.getByPlaceholder("Paste your private SSH key"),
  password: () => page.getByLabel("Password", { exact: true }).and(page.locator("input[type=password]")),
  sudoPassword: () => page.locator("input[type=password]").and(page.getByLabel("Sudo password")),
};

// A control's error (the text its aria-describedby names first, "" when it
// is valid) and whether it has the focus.
async function fieldState(locator) {
  return locator.evaluate((el) => {
    const ids = (el.getAttribute("aria-describedby") ?? "").split(" ").filter((id) => id.endsWith("-error"));
    return {
      invalid: el.getAttribute("aria-invalid") === "true",
      error: ids.map((id) => document.getElementById(id)?.textContent ?? "").join(" "),
      focused: document.activeElement === el,
    };
  });
}

// The sign-in file of the launcher, as written.
function signInFile() {
  const file = join(host.settings, "state", "server_auth.json");
  return existsSync(file) ? readFileSync(file, "utf8") : "";
}

async function localStorageText() {
  return page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
}

// The page's calls of a method, and the ones still in flight.
function watchCalls(method) {
  const calls = { started: 0, ended: 0 };
  const mine = (r) => r.url().endsWith(`/rpc/RemoteServerService.${method}`);
  page.on("request", (r) => mine(r) && calls.started++);
  page.on("requestfinished", (r) => mine(r) && calls.ended++);
  page.on("requestfailed", (r) => mine(r) && calls.ended++);
  return calls;
}

flow("the wizard leads from the chooser to the connection form", async () => {
  await see("Where should Wintrope run?");
  await page.getByText("On your own server", { exact: true }).click();
  await button("Continue").click();
  await heading("Choose a provider").waitFor();
  await page.getByText("Your own server", { exact: true }).click();
  await button("Continue").click();
  await heading("Connect your server").waitFor();
});

// Garbage, control characters and huge values: each shows at its field,
// the focus goes to the first, and nothing reaches the server or the files.
flow("bad input stays in the form", async () => {
  const huge = (c) => c.repeat(300_000);
  const secret = "pw-\u0007-" + "s".repeat(5000);
  const sudoSecret = "sudo-\u0001-" + "t".repeat(5000);
  const relayBefore = server.accepted();
  const addressError = "Enter an IP address or hostname, without a URL or port.";
  const portError = "Enter a port between 1 and 65535.";
  const userError = "Enter the user you sign in as over SSH.";
  const keyError = "The private key could not be opened. Check the key and its passphrase.";
  const cases = [
    {
      name: "control characters and garbage",
      method: "key",
      values: { address: "127.0.0.1\u0007;$(id)", port: "22\u0001", user: "ro\u0002ot", privateKey: "not a key\u0007\u0000" },
      errors: { address: addressError, port: portError, user: userError, privateKey: keyError },
      first: "address",
    },
    {
      name: "huge values",
      method: "key",
      values: {
        address: huge("a"),
        port: huge("9"),
        user: huge("u"),
        privateKey: `-----BEGIN OPENSSH PRIVATE KEY-----\n${huge("A")}\n-----END OPENSSH PRIVATE KEY-----\n`,
      },
      errors: { address: addressError, port: portError, user: userError, privateKey: keyError },
      first: "address",
    },
    {
      name: "a password sign-in with a port out of range and secrets with control characters",
      method: "password",
      values: { address: "127.0.0.1", port: "65536", user: "wts-sudo", password: secret, sudoPassword: sudoSecret },
      errors: { port: portError },
      first: "port",
    },
    {
      name: "a URL for the address and words for the port",
      method: "password",
      // The password of the case before is kept ("Password saved").
      values: { address: "ssh://127.0.0.1:22/", port: "twenty-two", user: "wts sudo", sudoPassword: "" },
      errors: { address: addressError, port: portError, user: userError },
      first: "address",
    },
  ];
  for (const c of cases) {
    await (c.method === "key" ? form.key() : form.passwordMethod()).check();
    for (const [field, value] of Object.entries(c.values)) await form[field]().fill(value);
    await button("Connect").click();
    for (const [field, message] of Object.entries(c.errors)) {
      // A key that the launcher cannot read is shown as text, under its field.
      await until(`${c.name}: the error of ${field}`, async () => (await fieldState(form[field]())).error === message);
    }
    await until(`${c.name}: the focus on ${c.first}`, async () => (await fieldState(form[c.first]())).focused);
    assert.equal(await page.locator("[aria-invalid=true]").count(), Object.keys(c.errors).length, `${c.name}: only those fields`);
    assert.equal(await page.getByRole("alert").count(), 0, `${c.name}: no alert under the form`);
  }
  assert.equal(server.accepted(), relayBefore, "the relay took no connection");
  const file = signInFile();
  for (const s of [secret, sudoSecret, "pw-", "sudo-"]) {
    assert.ok(!file.includes(s), "the sign-in file holds no secret");
    assert.ok(!(await localStorageText()).includes(s), "the page's storage holds no secret");
  }
  assert.ok(!host.log().includes("pw-"), "the log holds no secret");
});

// A port that takes the connection and never says a word: the check is
// cancelled from the page, the launcher lets go of the connection, and no
// result arrives after.
flow("a check of a port that never answers is cancelled", async () => {
  const sockets = { open: 0, closed: 0 };
  const open = new Set();
  const silent = createServer((s) => {
    sockets.open++;
    open.add(s);
    // Read (and drop) whatever comes, so that the launcher's end is seen.
    s.resume();
    s.on("close", () => {
      sockets.closed++;
      open.delete(s);
    });
    s.on("error", () => {});
  });
  await new Promise((r) => silent.listen(0, "127.0.0.1", r));
  try {
    const inspects = watchCalls("Inspect");
    await form.key().check();
    await form.address().fill("127.0.0.1");
    await form.port().fill(String(silent.address().port));
    await form.user().fill("root");
    await form.privateKey().fill(server.clientKey());
    await see("ED25519 key");
    await button("Connect").click();
    await heading("Checking your server…").waitFor();
    await until("the launcher's dial", () => sockets.open === 1);
    await button("Cancel").click();
    await heading("Connect your server").waitFor();
    // The launcher dropped the dial and ended the call: nothing can answer
    // late.
    await until("the dial let go", () => sockets.closed === 1);
    await until("the call ended", () => inspects.started === 1 && inspects.ended === 1);
    await until("the launcher's line of the cancelled check", () => /action="inspect" deployment="[A-Z2-7]+" cancelled: /.test(host.log()));
    assert.equal(await form.port().inputValue(), String(silent.address().port));
    assert.equal(await page.getByRole("alert").count(), 0, "no failure shows");
    assert.ok(await button("Connect").isEnabled());
    assert.equal(sockets.open, 1, "one dial");
  } finally {
    for (const s of open) s.destroy();
    await new Promise((r) => silent.close(r));
  }
});

let hostKeys;

flow("a pasted key for root: the host key confirmed, the server ready", async () => {
  hostKeys = Object.values(server.record().host_keys).map(fingerprint);
  await form.port().fill(port);
  await button("Connect").click();
  await heading("Confirm your server’s identity").waitFor({ timeout: actionTime });
  await see(`127.0.0.1:${port}`);
  const shown = await page.locator("code").first().innerText();
  assert.ok(hostKeys.includes(shown), `the server's own key: ${shown} of ${hostKeys}`);
  await button("Trust and check server").click();
  await heading("Set up Wintrope on 127.0.0.1?").waitFor({ timeout: actionTime });
  assert.ok(await button("Set up Wintrope").isDisabled(), "not before the box is ticked");
  assert.ok(readFileSync(join(host.settings, "remote-host-trust.json"), "utf8").includes("127.0.0.1:" + port));
});

flow("the password-sudo user: its setup followed to the end", async () => {
  await button("Change connection details").click();
  await heading("Connect your server").waitFor();
  await form.user().fill("wts-sudo");
  await form.passwordMethod().check();
  // The draft still holds the password of the bad input.
  await see("Password saved");
  await button("Change").click();
  await form.password().fill(server.password("wts-sudo"));
  await form.sudoPassword().fill(server.password("wts-sudo"));
  await button("Connect").click();
  // The key is trusted already: straight to the setup.
  await heading("Set up Wintrope on 127.0.0.1?").waitFor({ timeout: actionTime });
  await page.getByRole("checkbox").check();
  await button("Set up Wintrope").click();
  await heading("Setting up your server…").waitFor({ timeout: actionTime });
  await button("Connect and open").or(button("Open Wintrope")).waitFor({ timeout: setupTime });
  assert.match(server.exec("ls -d /var/lib/wintrope"), /wintrope/);
  // The secrets stayed in memory.
  const file = signInFile();
  assert.ok(file.includes("wts-sudo"));
  assert.ok(!file.includes(server.password("wts-sudo")), "the sign-in file holds no password");
  assert.ok(!(await localStorageText()).includes(server.password("wts-sudo")));
}, setupTime + actionTime);

async function openAndFetch() {
  const before = host.opened().length;
  await button("Connect and open").or(button("Open Wintrope")).click();
  await until("the browser opened", () => host.opened().length > before, actionTime);
  const address = host.opened().at(-1);
  assert.match(address, /^http:\/\/127\.0\.0\.1:\d+\/?$/);
  const r = await fetch(address);
  assert.equal(r.status, 200);
  await r.text();
  await see("Private connection to 127.0.0.1");
  await button("Open Wintrope").waitFor();
}

flow("connect and open: the tunnel's address answers", async () => {
  await openAndFetch();
});

flow("a terminal inside Wintrope on the server", async () => {
  await page.getByRole("button", { name: "Open Terminal" }).first().click();
  const area = page.locator("[data-terminal-area]");
  await area.waitFor({ timeout: actionTime });
  await page.getByRole("button", { name: "End session" }).waitFor({ timeout: actionTime });
  await area.click();
  await page.keyboard.type('echo "mark-$((6 * 7))"');
  await page.keyboard.press("Enter");
  await until("the shell's answer", async () => /^mark-42\s*$/m.test(await area.locator(".xterm-rows").innerText()), actionTime);
  await button("Back").click();
  await button("Open Wintrope").waitFor();
});

flow("a changed host key is trusted again from the page", async () => {
  server.control("host-key", "change");
  const changed = ["hk_ed", "hk_rsa"].map((k) => fingerprint(server.exec(`ssh-keygen -y -f /etc/ssh/wintrope-test/${k}`).trim()));
  await button("Disconnect").click();
  await button("Connect").waitFor({ timeout: actionTime });
  await button("Connect").click();
  await button("Review").waitFor({ timeout: actionTime });
  await button("Review").click();
  const d = dialog("Trust your server’s new identity?");
  await d.waitFor();
  assert.equal(await d.evaluate(() => document.activeElement?.textContent), "Cancel", "Cancel has the focus");
  await d.getByText("Technical details").click();
  const shown = await d.locator("code").innerText();
  assert.ok(changed.includes(shown), `the server's new key: ${shown} of ${changed}`);
  await d.getByRole("button", { name: "Trust and connect" }).click();
  await see("Private connection to 127.0.0.1", actionTime);
  await button("Review").waitFor({ state: "detached" });
});

flow("Wintrope removed with the typed confirmation", async () => {
  await button("Advanced").click();
  await heading("Advanced").waitFor();
  await page.getByRole("button", { name: "Remove Wintrope" }).click();
  const d = dialog("Remove Wintrope from 127.0.0.1?");
  await d.waitFor();
  const submit = d.getByRole("button", { name: "Remove Wintrope" });
  await d.getByRole("textbox").fill("127.0.0.2");
  assert.ok(await submit.isDisabled(), "another word does not confirm");
  await d.getByRole("textbox").fill(" 127.0.0.1 ");
  await submit.click();
  await heading("Wintrope was removed").waitFor({ timeout: setupTime });
  await see("Launcher deleted this from 127.0.0.1:");
  assert.equal(server.exec("ls -d /var/lib/wintrope* 2>/dev/null; true").trim(), "");
  assert.equal(server.exec("/usr/libexec/test/docker ps -aq").trim(), "");
  await button("Done").click();
  await see("Where should Wintrope run?");
  assert.ok(!signInFile().includes("wts-sudo"), "the server is forgotten");
}, setupTime);
