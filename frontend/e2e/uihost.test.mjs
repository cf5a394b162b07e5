// The real back end in Debian's chromium: the test host (UIHOST) runs the
// launcher's wiring behind the loopback door, and the page is the built
// interface it embeds.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { launchChromium } from "./chromium.mjs";

const uihostPath = process.env.UIHOST;
assert.ok(uihostPath, "UIHOST must name the test host binary");

let dir;
let host;
let hostExit;
let door;
let browser;
let context;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-"));
  // A fake xdg-open first on PATH records what the opener was given.
  mkdirSync(join(dir, "bin"));
  writeFileSync(join(dir, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(dir, "opened")}'\n`);
  chmodSync(join(dir, "bin", "xdg-open"), 0o755);
  writeFileSync(join(dir, "opened"), "");

  host = spawn(uihostPath, ["--data", join(dir, "data"), "--settings", join(dir, "settings")], {
    stdio: ["pipe", "pipe", "pipe"],
    env: { ...process.env, PATH: `${join(dir, "bin")}:${process.env.PATH}` },
  });
  host.stderr.resume();
  hostExit = new Promise((resolve) => host.on("exit", (code, signal) => resolve({ code, signal })));
  const lines = createInterface({ input: host.stdout });
  door = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    host.once("exit", () => reject(new Error("the test host ended before it listened")));
  });

  browser = await launchChromium();
  context = await browser.newContext();
  // What the harness gives the page in place of the window's own transport.
  await context.addInitScript((token) => {
    window.__wintropeBridge = { token };
  }, door.token);
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) {
    // The end of standard input ends the host, running its closing work.
    host.stdin.end();
    const { code } = await hostExit;
    assert.equal(code, 0, "the test host ended with an error");
    const log = readFileSync(join(dir, "settings", "logs", "launcher.log"), "utf8");
    assert.match(log, /launcher: stopped\n$/);
  }
  rmSync(dir, { recursive: true, force: true });
});

// A raw protocol call from the page, with the door's secret.
async function rpc(page, name, args, callId = `t${Math.random().toString(36).slice(2)}`) {
  return page.evaluate(
    async ({ name, args, callId }) => {
      const r = await fetch(`/rpc/${name}`, {
        method: "POST",
        headers: { "X-Wintrope-Bridge": window.__wintropeBridge.token, "X-Call-Id": callId, "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return { status: r.status, body: await r.json() };
    },
    { name, args, callId },
  );
}

test("the page loads, shows its first screen and reads the launcher log without policy errors", async () => {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error") problems.push(m.text());
  });
  page.on("pageerror", (e) => problems.push(String(e)));
  const response = await page.goto(door.url);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-security-policy"], /default-src 'self'/);
  assert.equal(await page.title(), "Wintrope Launcher");
  assert.equal(await page.getAttribute("html", "lang"), "en");
  // Nothing of Wintrope here yet and no server: the choice of where it runs.
  await page.getByRole("heading", { name: "Where should Wintrope run?" }).waitFor({ timeout: 10000 });
  assert.equal(await page.getByAltText("Wintrope logo").count(), 1);
  const recent = await rpc(page, "LogService.Recent", []);
  assert.match(recent.body.result.text, /launcher: started \(test host\)/);
  assert.deepEqual(problems, []);
  await page.close();
});

test("the theme choice is kept across a reload and applied before the first paint", async () => {
  const page = await context.newPage();
  await page.emulateMedia({ colorScheme: "light" });
  await page.goto(door.url);
  const toggle = page.getByRole("button", { name: /^Theme:/ });
  assert.equal(await toggle.getAttribute("aria-label"), "Theme: Auto. Switch to Light.");
  await toggle.click();
  await toggle.click();
  assert.equal(await toggle.getAttribute("aria-label"), "Theme: Dark. Switch to Auto.");
  assert.equal(await page.evaluate(() => localStorage.getItem("wintrope-launcher-theme")), "dark");

  // The class is there as soon as the document exists, before the bundle runs.
  await page.addInitScript(() => {
    document.addEventListener("readystatechange", () => {
      if (document.readyState === "interactive") window.__darkAtParse = document.documentElement.classList.contains("dark");
    });
  });
  await page.reload();
  assert.equal(await page.evaluate(() => window.__darkAtParse), true);
  assert.equal(await page.getByRole("button", { name: /^Theme:/ }).getAttribute("aria-label"), "Theme: Dark. Switch to Auto.");
  await page.getByRole("button", { name: /^Theme:/ }).click();
  assert.equal(await page.evaluate(() => localStorage.getItem("wintrope-launcher-theme")), null);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  await page.close();
});

test("a cancelled 20 s call ends its context within a second", async () => {
  const page = await context.newPage();
  await page.goto(door.url);
  const outcome = await page.evaluate(async () => {
    const token = window.__wintropeBridge.token;
    const headers = (id) => ({ "X-Wintrope-Bridge": token, "X-Call-Id": id, "Content-Type": "application/json" });
    const last = async () => {
      const r = await fetch("/rpc/Demo.LastSleep", { method: "POST", headers: headers(`l${Math.random()}`.replace(".", "")), body: "[]" });
      return (await r.json()).result;
    };
    const controller = new AbortController();
    const sleeping = fetch("/rpc/Demo.Sleep", { method: "POST", headers: headers("sleep-1"), body: "[20000]", signal: controller.signal }).catch(
      (e) => e.name,
    );
    while (!(await last()).started) await new Promise((r) => setTimeout(r, 20));
    const t0 = performance.now();
    controller.abort();
    await fetch("/cancel", { method: "POST", headers: { "X-Wintrope-Bridge": token, "Content-Type": "text/plain" }, body: "sleep-1" });
    let state = await last();
    while (!state.done && performance.now() - t0 < 5000) {
      await new Promise((r) => setTimeout(r, 20));
      state = await last();
    }
    return { aborted: await sleeping, state, afterCancelMs: performance.now() - t0 };
  });
  assert.equal(outcome.aborted, "AbortError");
  assert.equal(outcome.state.done, true);
  assert.equal(outcome.state.ended, "context canceled");
  assert.ok(outcome.afterCancelMs < 1000, `the call ended ${outcome.afterCancelMs} ms after the cancel`);
  assert.ok(outcome.state.elapsedMs < 5000);
  await page.close();
});

test("failures reach the page as errors with their field-error form", async () => {
  const page = await context.newPage();
  await page.goto(door.url);
  const invalid = await rpc(page, "Demo.Invalid", ["token", "Enter a token."]);
  assert.equal(invalid.status, 200);
  assert.deepEqual(invalid.body, {
    ok: false,
    message: "check the form: token: Enter a token.",
    cause: { errors: [{ field: "token", message: "Enter a token." }] },
  });
  const unknown = await rpc(page, "Nope.Method", []);
  assert.equal(unknown.status, 404);
  assert.equal(unknown.body.ok, false);
  const badArgs = await rpc(page, "LogService.Failed", ["only one"]);
  assert.equal(badArgs.status, 400);
  assert.equal(badArgs.body.message, "call LogService.Failed: takes 2 arguments, got 1");
  // A text cut inside a surrogate pair, as the page's JSON.stringify writes
  // it, arrives with U+FFFD in place of the half.
  const cut = await page.evaluate(async () => {
    const r = await fetch("/rpc/LogService.Failed", {
      method: "POST",
      headers: { "X-Wintrope-Bridge": window.__wintropeBridge.token, "X-Call-Id": "cut-1", "Content-Type": "application/json" },
      body: JSON.stringify(["paste", `half ${"\u{1F600}".slice(0, 1)}`]),
    });
    return { status: r.status, body: await r.json() };
  });
  assert.deepEqual(cut, { status: 200, body: { ok: true, result: null } });
  const log = (await rpc(page, "LogService.Recent", [])).body.result.text;
  assert.match(log, /launcher: action="paste" in="window" failed: half \uFFFD\n/);
  // The host is still there.
  assert.equal((await rpc(page, "LogService.Recent", [])).body.ok, true);
  await page.close();
});

test("the browser opener takes only web addresses and logs refusals", async () => {
  const page = await context.newPage();
  await page.goto(door.url);
  assert.equal((await rpc(page, "Shell.OpenURL", ["https://example.com/docs"])).body.ok, true);
  for (const url of ["file:///etc/passwd", "javascript:alert(1)"]) {
    const r = await rpc(page, "Shell.OpenURL", [url]);
    assert.equal(r.body.ok, false, url);
  }
  assert.equal(readFileSync(join(dir, "opened"), "utf8"), "https://example.com/docs\n");
  const log = (await rpc(page, "LogService.Recent", [])).body.result.text;
  assert.match(log, /msg="refused to open an address in the browser" scheme=file /);
  assert.match(log, /msg="refused to open an address in the browser" scheme=javascript /);
  assert.doesNotMatch(log, /etc\/passwd|alert/);
  await page.close();
});

test("requests without the secret, from other origins or for other hosts are refused", async () => {
  const page = await context.newPage();
  await page.goto(door.url);
  const port = new URL(door.url).port;

  // The page's own origin without the secret.
  const noSecret = await page.evaluate(async () => (await fetch("/rpc/LogService.Recent", { method: "POST", body: "[]" })).status);
  assert.equal(noSecret, 403);

  // A name other than 127.0.0.1 for the same port: refused for the page too.
  const renamed = await page.goto(`http://localhost:${port}/`);
  assert.equal(renamed.status(), 421);

  // A page of another origin on loopback.
  const other = createServer((_req, res) => {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end("<!doctype html><title>other</title>");
  });
  await new Promise((r) => other.listen(0, "127.0.0.1", r));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const attempts = await page.evaluate(
      async ({ target, token }) => {
        const out = {};
        try {
          await fetch(`${target}rpc/Shell.SetClipboardText`, {
            method: "POST",
            headers: { "X-Wintrope-Bridge": token, "X-Call-Id": "x1", "Content-Type": "application/json" },
            body: '["stolen"]',
          });
          out.withSecret = "answered";
        } catch (e) {
          out.withSecret = e.name;
        }
        const simple = await fetch(`${target}rpc/Shell.SetClipboardText`, { method: "POST", mode: "no-cors", body: '["stolen"]' });
        out.noCors = simple.type;
        return out;
      },
      { target: door.url, token: door.token },
    );
    // The secret header needs a preflight, which the door never grants.
    assert.equal(attempts.withSecret, "TypeError");
    assert.equal(attempts.noCors, "opaque");
  } finally {
    other.close();
  }
  await page.goto(door.url);
  assert.equal((await rpc(page, "Demo.Clipboard", [])).body.result, "");
  await page.close();
});

test("the remote server service checks what the page sends, answers in the error form and logs each failure once", async () => {
  const page = await context.newPage();
  await page.goto(door.url);
  const secrets = { password: "ssh-pw-Qm41", sudoPassword: "sudo-pw-Jt28", passphrase: "key-pass-Vb63" };
  const request = (change) => ({
    address: "192.0.2.10", port: "22", user: "admin", method: "password", privateKey: "",
    passphrase: "", password: secrets.password, sudoPassword: secrets.sudoPassword, dedicated: false, ...change,
  });
  const logLines = async () => (await rpc(page, "LogService.Recent", [])).body.result.text.split("\n");
  const failureLines = async (action) => (await logLines()).filter((l) => l.includes(`launcher: action="${action}"`));
  const authPath = join(dir, "settings", "state", "server_auth.json");
  const stored = () => { try { return readFileSync(authPath, "utf8"); } catch { return ""; } };

  const openedBefore = readFileSync(join(dir, "opened"), "utf8");
  assert.deepEqual((await rpc(page, "RemoteServerService.Servers", [])).body, { ok: true, result: [] });
  assert.deepEqual((await rpc(page, "RemoteServerService.NeededSecrets", ["NOSUCHSERVER"])).body, { ok: true, result: null });

  // Arguments that do not fit never reach the manager.
  const before = stored();
  for (const [name, args, message] of [
    ["Register", [""], "call RemoteServerService.Register: takes 2 arguments, got 1"],
    ["Connect", [42], "call RemoteServerService.Connect: server is not a string"],
    ["OpenTerminal", ["x", 1e12, 24], "call RemoteServerService.OpenTerminal: columns"],
  ]) {
    const r = await rpc(page, `RemoteServerService.${name}`, args);
    assert.equal(r.status, 400, name);
    assert.ok(r.body.message.startsWith(message), r.body.message);
  }

  // The form's rules answer with the field-error list, at the field; nothing is stored.
  for (const [change, field] of [
    [{ address: "" }, "address"],
    [{ address: "a".repeat(300000) }, "address"],
    [{ address: "192.0.2.1\u0007x" }, "address"],
    [{ user: "ad\u0001min" }, "user"],
    [{ user: "u".repeat(300000) }, "user"],
    [{ port: "9".repeat(300000) }, "port"],
    [{ method: "telnet" }, "method"],
  ]) {
    const r = await rpc(page, "RemoteServerService.Register", ["", request(change)]);
    assert.equal(r.body.ok, false, field);
    assert.ok(Array.isArray(r.body.cause.errors), JSON.stringify(r.body));
    assert.equal(r.body.cause.errors[0].field, field);
  }
  assert.equal(stored(), before, "nothing was stored");
  const rejected = await failureLines("register");
  assert.equal(rejected.length, 7);
  for (const line of rejected) {
    assert.match(line, / rejected: /);
    assert.doesNotMatch(line, /deployment=/);
    assert.ok(line.length < 4096, "a huge value reached the log");
  }

  // A server saved; the failures that name it carry its id, once each.
  const registered = await rpc(page, "RemoteServerService.Register", ["", request({})]);
  assert.equal(registered.body.ok, true, JSON.stringify(registered.body));
  const id = registered.body.result;
  assert.equal(id.length, 26);
  assert.equal((await rpc(page, "RemoteServerService.Draft", [])).body.result.id, id);
  for (const [name, args, action] of [
    ["SaveSSHKey", [id], "save-ssh-key"],
    ["Open", [id], "open"],
    ["OpenHostTerminal", [id, 80, 24], "open-server-terminal"],
    ["Remove", [id, "not the address"], "remove"],
    ["TrustHostKey", [id, "SHA256:nothing"], "trust-host-key"],
  ]) {
    const r = await rpc(page, `RemoteServerService.${name}`, args);
    assert.equal(r.body.ok, false, name);
    const lines = await failureLines(action);
    assert.equal(lines.length, 1, `${name}: ${lines.join("\n")}`);
    assert.ok(lines[0].includes(` deployment="${id}" `), lines[0]);
  }
  const generated = await rpc(page, "RemoteServerService.GenerateSSHKey", [{ passphrase: secrets.passphrase, confirmPassphrase: "other" }]);
  assert.equal(generated.body.cause.errors[0].field, "confirmPassphrase");
  assert.equal((await failureLines("generate-ssh-key")).length, 1);

  assert.equal(readFileSync(join(dir, "opened"), "utf8"), openedBefore, "nothing was opened");
  const log = (await logLines()).join("\n");
  for (const secret of Object.values(secrets)) {
    assert.ok(!log.includes(secret), `the log holds ${secret}`);
    assert.ok(!stored().includes(secret), `the sign-in file holds ${secret}`);
  }
  await page.close();
});
