// The rig of the local flows: the test host with its deployment pointed at
// the test bed (the Docker engine, the registry on 127.0.0.1:5000 and the
// stand-in server image, scripts/testbed), a release service on loopback
// that signs the stand-in's digests, and Debian's chromium at the window's
// size. One rig per test file, with a fresh HOME; the file runs its flows in
// order against it.
//
// The files run one at a time under the engine lock: the managed container's
// name, its volume and port 8787 are the engine's, not the test's.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { launchChromium } from "../chromium.mjs";

export const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const testbed = join(sourceDir, "scripts", "testbed");

// The managed container's fixed identity (the launcher's container definition).
export const managedName = "wintrope-launcher-headless";
export const managedVolume = "wintrope-launcher-headless-home";
export const browserAddress = "http://127.0.0.1:8787";

// The programs, from the build (CTest names them).
export function program(name) {
  const path = process.env[name];
  assert.ok(path, `${name} must name the program`);
  return path;
}

// What every program of the rig runs with: the engine Docker's own default
// selects, no proxy for loopback traffic.
function baseEnv(extra = {}) {
  const env = { ...process.env };
  for (const key of Object.keys(env)) {
    if (/^(DOCKER_(HOST|CONTEXT|TLS|TLS_VERIFY|CERT_PATH|CONFIG)|(https?|all|no)_proxy)$/i.test(key)) delete env[key];
  }
  return { ...env, ...extra };
}

// The Docker client of the test itself, for what a user does by hand.
export function docker(...args) {
  return execFileSync("docker", args, { env: baseEnv(), encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] }).trim();
}
export function dockerQuiet(...args) {
  try {
    return docker(...args);
  } catch {
    return null;
  }
}

// The stand-in images in the registry (scripts/testbed/image.sh), as
// { ref, id, noHealthRef, noHealthId, nextRef, nextId }.
export function standin() {
  const out = execFileSync(join(testbed, "image.sh"), { env: baseEnv(), encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] });
  const values = Object.fromEntries(
    out
      .split("\n")
      .filter((l) => l.includes("="))
      .map((l) => [l.slice(0, l.indexOf("=")), l.slice(l.indexOf("=") + 1)]),
  );
  const s = {
    ref: values.WL_STANDIN_REF,
    id: values.WL_STANDIN_ID,
    noHealthRef: values.WL_STANDIN_NOHEALTH_REF,
    noHealthId: values.WL_STANDIN_NOHEALTH_ID,
    nextRef: values.WL_STANDIN_NEXT_REF,
    nextId: values.WL_STANDIN_NEXT_ID,
  };
  for (const [k, v] of Object.entries(s)) assert.ok(v, `image.sh did not name ${k}`);
  return s;
}

// Removes the managed container, its volume and the stand-in images from the
// engine, so that a flow starts from nothing and its pulls are real ones.
export function cleanEngine(images) {
  dockerQuiet("container", "rm", "--force", managedName);
  dockerQuiet("volume", "rm", "--force", managedVolume);
  const present = images.filter((id) => dockerQuiet("image", "inspect", "--format", "{{.Id}}", id) !== null);
  if (present.length) dockerQuiet("image", "rm", "--force", ...present);
}

// What Docker holds for the managed container: its state and image, or null.
export function managedContainer() {
  const out = dockerQuiet("container", "inspect", "--format", "{{.State.Status}} {{.Image}}", managedName);
  if (out === null) return null;
  const [state, image] = out.split(" ");
  return { state, image };
}

// A CA and a certificate for 127.0.0.1 that it signed, made with openssl.
function makeCa(dir) {
  const run = (...args) => execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  run("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/O=Wintrope tests/CN=e2e CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  run("req", "-new", ...ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/O=Wintrope tests/CN=127.0.0.1");
  writeFileSync(join(dir, "server.ext"),
    "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
  run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
    "-extfile", "server.ext", "-out", "server.pem");
  return { ca: join(dir, "ca.pem"), cert: join(dir, "server.pem"), key: join(dir, "server.key") };
}

// The release service (testing/releaseservice) over a folder of manifests
// that the test signs, behind a loopback door that can hold new connections,
// so that a flow sees what the screens show while a download waits for its
// manifest.
export class ReleaseService {
  constructor(dir) {
    this.dir = dir;
    this.site = join(dir, "site");
    this.updates = join(this.site, "api", "headless", "v1", "updates");
    mkdirSync(this.updates, { recursive: true });
    this.tls = makeCa(dir);
    this.publicKey = execFileSync(program("RELEASE_SIGN"), ["keygen", join(dir, "release.pem")], { encoding: "utf8" }).trim();
    this.held = false;
    this.waiting = [];
    this.sockets = new Set();
  }

  // Publishes a release of the stand-in on a channel: the signed manifest
  // names ref's digest for amd64 and arm64.
  publish(channel, version, ref) {
    const [repository, digest] = ref.split("@");
    const payload = {
      schemaVersion: 1,
      Product: "wintrope-headless",
      Version: version,
      Channel: channel,
      Repository: repository,
      Images: ["amd64", "arm64"].map((arch) => ({ OS: "linux", Arch: arch, Digest: digest })),
    };
    const file = join(this.dir, `${channel}-${version}.json`);
    writeFileSync(file, JSON.stringify(payload));
    execFileSync(program("RELEASE_SIGN"), ["sign", join(this.dir, "release.pem"), file, join(this.updates, `${channel}.json`)]);
  }

  async start() {
    this.process = spawn(
      program("RELEASE_SERVICE"),
      ["--dir", this.site, "--cert", this.tls.cert, "--key", this.tls.key],
      { stdio: ["ignore", "pipe", "inherit"], env: baseEnv() },
    );
    const line = await firstLine(this.process, "the release service");
    const m = /^release service: listening on https:\/\/127\.0\.0\.1:(\d+)$/.exec(line);
    assert.ok(m, `the release service said: ${line}`);
    this.servicePort = Number(m[1]);

    this.door = createServer((client) => {
      this.sockets.add(client);
      client.on("close", () => this.sockets.delete(client));
      client.on("error", () => {});
      if (this.held) {
        client.pause();
        this.waiting.push(client);
      } else {
        this.pass(client);
      }
    });
    await new Promise((r) => this.door.listen(0, "127.0.0.1", r));
    this.url = `https://127.0.0.1:${this.door.address().port}/api/headless/v1/updates`;
  }

  pass(client) {
    const upstream = connect(this.servicePort, "127.0.0.1");
    this.sockets.add(upstream);
    upstream.on("close", () => this.sockets.delete(upstream));
    upstream.on("error", () => client.destroy());
    client.pipe(upstream).pipe(client);
    client.resume();
  }

  // New connections wait until release(); the number that wait.
  hold() {
    this.held = true;
  }
  waitingCount() {
    return this.waiting.length;
  }
  release() {
    this.held = false;
    for (const c of this.waiting.splice(0)) this.pass(c);
  }

  async stop() {
    this.release();
    for (const s of this.sockets) s.destroy();
    await new Promise((r) => (this.door ? this.door.close(r) : r()));
    if (this.process && this.process.exitCode === null) {
      const ended = new Promise((r) => this.process.once("exit", r));
      this.process.kill("SIGTERM");
      await ended;
    }
  }
}

// Resolves with a child's first line of standard output.
function firstLine(child, what) {
  const lines = createInterface({ input: child.stdout });
  return new Promise((resolve, reject) => {
    lines.once("line", resolve);
    child.once("exit", (code) => reject(new Error(`${what} ended (status ${code}) before it answered`)));
  });
}

// The test host with the deployment pointed at the test bed and the release
// service; a fake xdg-open first on PATH records the addresses opened.
export class Host {
  constructor(dir, releases) {
    this.dir = dir;
    this.releases = releases;
    this.home = join(dir, "home");
    this.data = join(this.home, ".wintrope");
    this.settings = join(this.home, ".config", "wintrope-launcher");
    this.logs = join(dir, "logs");
    this.openedFile = join(dir, "opened");
    mkdirSync(join(dir, "bin"), { recursive: true });
    mkdirSync(this.home, { recursive: true });
    writeFileSync(join(dir, "bin", "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${this.openedFile}'\n`);
    chmodSync(join(dir, "bin", "xdg-open"), 0o755);
    writeFileSync(this.openedFile, "");
    // More flags of the test host, set before start().
    this.extra = [];
  }

  // A host that finds no Docker client on this computer: the flows of a
  // server or the cloud run beside the real-engine tests, whose managed
  // containers would come and go on the home screen meanwhile.
  withoutDocker() {
    const none = join(this.dir, "no-docker");
    mkdirSync(none, { recursive: true });
    this.extra.push("--docker-path", none);
    return this;
  }

  args() {
    return [
      ...this.extra,
      "--data", this.logs,
      "--settings", this.settings,
      "--state", join(this.settings, "deployment.json"),
      "--release-url", this.releases.url,
      "--release-ca", this.releases.tls.ca,
      "--release-key", this.releases.publicKey,
      "--image-repository", "127.0.0.1:5000/wintrope/headless",
      // The test bed's engine is Debian's 20.10.
      "--minimum-engine", "20",
    ];
  }

  async start() {
    this.process = spawn(program("UIHOST"), this.args(), {
      stdio: ["pipe", "pipe", "inherit"],
      env: baseEnv({ HOME: this.home, XDG_CONFIG_HOME: join(this.home, ".config"), PATH: `${join(this.dir, "bin")}:${process.env.PATH}` }),
    });
    this.exited = new Promise((r) => this.process.on("exit", (code, signal) => r({ code, signal })));
    this.door = JSON.parse(await firstLine(this.process, "the test host"));
  }

  // The host killed at once (SIGKILL): no closing work runs.
  async kill() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill("SIGKILL");
    await this.exited;
  }

  // The end of standard input ends the host, which runs its closing work.
  async stop() {
    if (!this.process || this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.stdin.end();
    const { code } = await this.exited;
    assert.equal(code, 0, "the test host ended with an error");
  }

  opened() {
    return readFileSync(this.openedFile, "utf8").split("\n").filter(Boolean);
  }

  log() {
    // Beside the settings, not in the data folder the container mounts.
    const file = join(this.settings, "logs", "launcher.log");
    return existsSync(file) ? readFileSync(file, "utf8") : "";
  }

  // A marker file in the data folder that makes the stand-in fail on purpose
  // (testdata/standin-image/entry.sh).
  mark(name, text = "") {
    mkdirSync(this.data, { recursive: true });
    writeFileSync(join(this.data, name), text);
  }
  unmark(name) {
    rmSync(join(this.data, name), { force: true });
  }
}

// The simulated Windows computer a host runs on (--simulated-windows), from
// the outside: the test-only simulated_windows over the machine's file in
// the host's folder. Made before the host starts, which then finds no
// Docker client: Docker is not installed.
export class SimulatedWindows {
  // The entries the machine's run-once and start-at-sign-in values hold.
  static resumeEntry = String.raw`"C:\Users\User\AppData\Local\Programs\Wintrope Launcher\Wintrope Launcher.exe" --resume-setup`;
  static dockerEntry = String.raw`"C:\Program Files\Docker\Docker\Docker Desktop.exe"`;

  constructor(host) {
    this.file = join(host.dir, "windows.json");
    const noDocker = join(host.dir, "no-docker");
    mkdirSync(noDocker, { recursive: true });
    host.extra.push("--simulated-windows", this.file, "--docker-path", noDocker);
  }

  run(...args) {
    return execFileSync(program("SIMULATED_WINDOWS"), args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  }
  // A JSON merge patch of the machine: {holds: [...]}, {failures: {Op: text or null}}.
  change(patch) {
    this.run("change", this.file, JSON.stringify(patch));
  }
  machine() {
    return JSON.parse(this.run("show", this.file));
  }
  // The computer restarts; the run-once entry it ran ("" for none).
  reboot() {
    return this.run("reboot", this.file).trim();
  }
}

// The rig of the running file, for the account of a failure.
let current = null;

// The whole rig of one test file. The stand-in's first image is published
// as "1.0.0" on "stable" before the host starts.
// options.prepare(host) runs before the host starts (its flags: host.extra);
// options.browser false leaves chromium out, for a file that calls the host
// itself (callHost).
export async function startRig(options = {}) {
  const rig = { dir: mkdtempSync(join(tmpdir(), "wl-e2e-local-")) };
  rig.images = standin();
  rig.allImages = [rig.images.id, rig.images.noHealthId, rig.images.nextId];
  cleanEngine(rig.allImages);

  rig.releases = new ReleaseService(join(rig.dir, "releases"));
  rig.releases.publish("stable", "1.0.0", rig.images.ref);
  await rig.releases.start();

  rig.host = new Host(rig.dir, rig.releases);
  options.prepare?.(rig.host);
  await rig.host.start();

  rig.problems = [];
  current = rig;
  if (options.browser === false) return rig;
  rig.browser = await launchChromium();
  await openPage(rig);
  return rig;
}

// A new page at the window's size on the rig's running host (its door and
// its secret, which a host started again has anew), in a browser context of
// its own that replaces the one before; the rig's page from then on.
export async function openPage(rig) {
  await rig.context?.close();
  rig.context = await rig.browser.newContext({ viewport: { width: 520, height: 640 } });
  await rig.context.addInitScript((token) => {
    window.__wintropeBridge = { token };
  }, rig.host.door.token);
  rig.page = await rig.context.newPage();
  rig.page.on("pageerror", (e) => rig.problems.push(String(e)));
  await rig.page.goto(rig.host.door.url);
  return rig.page;
}

// A request to Execute from the page, as the screens send it.
export function execute(page, action, more = {}) {
  return rpc(page, "DeploymentService.Execute", [{ action, channel: "", preparedImageID: "", confirmInterruption: false, ...more }]);
}

// Installs Wintrope by the launcher's own calls and waits until the page
// shows it running.
export async function installAndStart(page) {
  await execute(page, "download");
  await execute(page, "apply", { preparedImageID: (await status(page)).prepared.imageID });
  await cardSays(page, "Running");
}

// A test of the file's flow: a failure also says what the page showed, the
// local status and what Docker held at that moment.
export function step(name, body) {
  test(name, async (t) => {
    try {
      await body(t);
    } catch (err) {
      if (current) {
        const { page, host } = current;
        if (page) {
          const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
          err.message += `\n--- the page showed:\n${shown}`;
        }
        const s = await (page ? status(page) : callHost(host, "DeploymentService.Status")).catch(
          (e) => `(unreadable: ${e.message})`,
        );
        err.message += `\n--- the status:\n${JSON.stringify(s, null, 1)}`;
        err.message += `\n--- the managed container: ${JSON.stringify(managedContainer())}`;
      }
      throw err;
    }
  });
}

export async function stopRig(rig) {
  if (!rig) return;
  try {
    await rig.browser?.close();
    await rig.host?.stop();
  } finally {
    await rig.releases?.stop();
    if (rig.allImages) cleanEngine(rig.allImages);
    rmSync(rig.dir, { recursive: true, force: true });
  }
}

// A raw call of a bound method from the page, with the door's secret; the
// result, or a thrown error with the launcher's message.
export async function rpc(page, name, args = []) {
  const answer = await page.evaluate(
    async ({ name, args }) => {
      const r = await fetch(`/rpc/${name}`, {
        method: "POST",
        headers: {
          "X-Wintrope-Bridge": window.__wintropeBridge.token,
          "X-Call-Id": crypto.randomUUID().replaceAll("-", ""),
          "Content-Type": "application/json",
        },
        body: JSON.stringify(args),
      });
      return r.json();
    },
    { name, args },
  );
  if (!answer.ok) throw new Error(`${name}: ${answer.message}`);
  return answer.result;
}

// The same call made by the test itself, as the page makes it: the door's
// origin and secret, a fresh call id.
export async function callHost(host, name, args = []) {
  const call = () =>
    fetch(new URL(`rpc/${name}`, host.door.url), {
      method: "POST",
      headers: {
        "X-Wintrope-Bridge": host.door.token,
        "X-Call-Id": randomBytes(16).toString("hex"),
        "Content-Type": "application/json",
        Origin: new URL(host.door.url).origin,
      },
      body: JSON.stringify(args),
    });
  let r;
  try {
    r = await call();
  } catch (e) {
    // A kept-alive connection that the door closed just as it was reused:
    // the call never reached it, so it is made once more on a new one.
    const code = e?.cause?.code;
    if (code !== "UND_ERR_SOCKET" && code !== "ECONNRESET") {
      throw new Error(`${name}: ${e.message} (${e?.cause?.code ?? e?.cause ?? "no cause"})`);
    }
    r = await call();
  }
  const answer = await r.json();
  if (!answer.ok) throw new Error(`${name}: ${answer.message}`);
  return answer.result;
}

export function status(page) {
  return rpc(page, "DeploymentService.Status");
}

// How long the screens may take to follow the engine: a container start on
// the test bed's storage driver takes seconds, a readiness wait longer.
export const engineTime = 90_000;

// Waits for a text the page shows, exactly.
export async function see(page, text, timeout = engineTime) {
  await page.getByText(text, { exact: true }).first().waitFor({ timeout });
}

// Waits for the Wintrope card to show a state label ("Running", "Stopped"…).
export async function cardSays(page, label, timeout = engineTime) {
  await page.locator("[data-card-state]").filter({ hasText: label }).waitFor({ timeout });
}

// Waits until check() holds, asking again after each answer; check may be
// asynchronous. The time limit is for a fault, not the expected path.
export async function until(what, check, timeout = engineTime) {
  const end = Date.now() + timeout;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Waits until no action runs. The card shows a running container while a
// start or repair still waits for it to answer, and an action asked for then
// is refused as another action running.
export async function idle(page) {
  await until("the running action's end", async () => !(await status(page)).busy);
}

// The open confirmation dialog.
export function dialog(page, title) {
  return page.getByRole("alertdialog", { name: title });
}
