// The screens at the window's smallest size (440 by 480) with long host
// names, walked in chromium against the test host and the providers' fakes,
// and judged by geometry: every text and button inside the window and its
// box, the removal dialog's choices in view after each failure, the bottom
// area's banners held to a third of the window. The saved state files give a
// server of the user's own and a Hetzner server, both at the long name and
// both ready, and three Hetzner records in doubt, which the bottom area
// shows; a dial of the long name meets a closed port, so every wipe fails.
// A server of the long name reached at an sshd of the test's own shows its
// host key for the user to confirm.
// The screenshots are kept in E2E_ARTIFACTS (else the test's folder, which
// goes at its end).
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { launchChromium } from "./chromium.mjs";
import { CloudFakes } from "./cloud-fakes.mjs";
import { program } from "./local/harness.mjs";

// The window's smallest size, its first size, and the smallest with the text
// at 150 % (a 24 px root font); each walk sets the one it uses.
const sizes = [
  { width: 440, height: 480, rootFont: 0, tag: "" },
  { width: 520, height: 640, rootFont: 0, tag: "-520x640" },
  { width: 440, height: 480, rootFont: 24, tag: "-text150" },
];
let { width, height, rootFont } = sizes[0];
// The bottom area's banners keep at most this share of the window.
const bottomShare = 1 / 3;
const actionTime = 60_000;

// A host name of `length` characters in labels of at most 63.
function hostName(length) {
  const head = "wintropeproductionserver01.subdomain.";
  const tail = ".mycompany.com";
  let middle = "";
  while (head.length + middle.length + tail.length < length) {
    const room = length - head.length - tail.length - middle.length;
    const label = "x".repeat(Math.min(60, room - (middle ? 1 : 0)));
    middle += (middle ? "." : "") + label;
  }
  const name = head + middle + tail;
  assert.equal(name.length, length);
  return name;
}
const names = [
  // The issue's name: 50 characters.
  "wintropeproductionserver01.subdomain.mycompany.com",
  hostName(250),
];

const own = "OWNSERVER2AAAAAAAAAAAAAAAA";
const cloud = "CLOUDSERVER2AAAAAAAAAAAAAA";
const release = { version: "1.0.0", architecture: "amd64", reference: "127.0.0.1:5000/wintrope/headless@sha256:" + "a".repeat(64) };

let dir;
let fakes;
let closed;
let browser;
let key;
let hostKey;
// The Hetzner record of a server that Hetzner holds.
let created;
const artifacts = process.env.E2E_ARTIFACTS ? join(process.env.E2E_ARTIFACTS, "small-window") : null;
const problems = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-small-"));
  if (artifacts) mkdirSync(artifacts, { recursive: true });
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", join(dir, "key")]);
  key = readFileSync(join(dir, "key"), "utf8");
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", join(dir, "host")]);
  hostKey = readFileSync(join(dir, "host.pub"), "utf8").trim();
  fakes = new CloudFakes();
  await fakes.start();
  // Every connection is closed at once: the wipe's dial fails.
  closed = createServer((s) => s.destroy());
  await new Promise((r) => closed.listen(0, "127.0.0.1", r));
  browser = await launchChromium();
  // A server created at Hetzner's fake, through the wizard at the small
  // size; the runs take its record.
  mkdirSync(join(dir, "no-docker"), { recursive: true });
  const pre = join(dir, "home-create");
  mkdirSync(pre, { recursive: true });
  const h = await startHost(pre, "unused.example");
  try {
    await createHetznerServer(h.page);
  } catch (err) {
    await shoot(h.page, "create-failure").catch(() => undefined);
    throw err;
  } finally {
    await h.stop();
  }
  created = JSON.parse(readFileSync(join(pre, ".config", "wintrope-launcher", "state", "hetzner.json"), "utf8")).servers.find((s) => s.id);
  assert.ok(created, "Hetzner created the server");
});

after(async () => {
  await browser?.close();
  await fakes?.stop();
  await new Promise((r) => (closed ? closed.close(r) : r()));
  if (dir) rmSync(dir, { recursive: true, force: true });
  assert.deepEqual(problems, [], "the page threw");
});

// The state files of one run: the two servers at the name, their host key
// known, the selected one first; the own server's record in state
// `ownState`; an image installed on this computer, so that both tabs show.
function seed(home, name, selected, ownState = "ready") {
  const settings = join(home, ".config", "wintrope-launcher");
  const state = join(settings, "state");
  mkdirSync(state, { recursive: true });
  const image = "sha256:" + "b".repeat(64);
  writeFileSync(
    join(settings, "deployment.json"),
    JSON.stringify({ installed: { channel: "latest", imageID: image, preparedAt: "2026-01-01T00:00:00Z" }, endpoint: "", imageID: image, previousImageID: "" }),
  );
  const authFile = join(state, "server_auth.json");
  // A later run keeps what the launcher noted in the file (the saved key).
  const before = existsSync(authFile) ? JSON.parse(readFileSync(authFile, "utf8")) : null;
  const entry = (id) => ({
    id,
    request: { address: name, port: "22", user: "root", method: "key", privateKey: key, passphrase: "", password: "", sudoPassword: "", dedicated: true },
    publicKey: "",
    sudoNeeded: false,
    ...(before?.servers?.[id]?.savedKeyPath ? { savedKeyPath: before.servers[id].savedKeyPath } : {}),
  });
  writeFileSync(authFile, JSON.stringify({ selectedID: selected, servers: { [own]: entry(own), [cloud]: entry(cloud) } }));
  const ready = { state: "ready", installed: true, release, running: release, runningChannel: "latest", channel: "latest", hostKey };
  const removed = { state: "removed", message: "Wintrope was removed from your server.", release, channel: "latest", hostKey, removed: ["Wintrope container (wintrope-launcher-remote)", "Conversations, settings and files (/var/lib/wintrope, 1.2G)"] };
  writeFileSync(
    join(state, "server_setup.json"),
    JSON.stringify({ [own]: ownState === "removed" ? removed : ready, [cloud]: { ...ready, cloudProvider: "hetzner" } }),
  );
  const record = (fields) => ({
    cloudProvider: "hetzner", deployment: "", id: "", name: "", keyID: "", location: "nbg1", serverType: "cx32", label: "CX32",
    ipv4: "", hostKey: "", city: "Nuremberg", cores: 4, memoryGB: 8, diskGB: 80, monthlyCents: 759, currency: "EUR",
    taxIncluded: true, ipv4Extra: true, starting: false, unconfirmed: "", deleted: false, ...fields,
  });
  writeFileSync(
    join(state, "hetzner.json"),
    JSON.stringify({
      token: "",
      servers: [
        { ...created, deployment: cloud, starting: false, unconfirmed: "", deleted: false },
        record({ id: "555", keyID: "777", name: "wintrope-k3y1ft", deleted: true }),
        record({ name: "wintrope-q4zk2m" }),
        record({ name: "wintrope-r5ya3n" }),
      ],
      choice: { location: "", serverType: "" },
    }),
  );
}

// The test host on home, until stop(); a dial of the name reaches `at`,
// else the closed port.
async function startHost(home, name, at = `127.0.0.1:${closed.address().port}`) {
  const child = spawn(
    program("UIHOST"),
    [
      "--data", join(home, ".wintrope"),
      "--settings", join(home, ".config", "wintrope-launcher"),
      "--state", join(home, ".config", "wintrope-launcher", "deployment.json"),
      "--docker-path", join(dir, "no-docker"),
      "--hetzner-api", fakes.info.hetzner,
      "--digitalocean-api", fakes.info.digitalocean,
      "--cloud-ca", fakes.info.ca,
      "--ssh-redirect", `${name}:22=${at}`,
    ],
    { stdio: ["pipe", "pipe", "inherit"], env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config") } },
  );
  const exited = new Promise((r) => child.on("exit", (code) => r(code)));
  const lines = createInterface({ input: child.stdout });
  const door = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    child.once("exit", () => reject(new Error("the test host ended before it listened")));
  });
  const context = await browser.newContext({ viewport: { width, height } });
  await context.addInitScript(
    ([token, font]) => {
      window.__wintropeBridge = { token };
      // The document has no root element yet when this runs.
      if (font) document.addEventListener("DOMContentLoaded", () => (document.documentElement.style.fontSize = `${font}px`));
    },
    [door.token, rootFont],
  );
  const page = await context.newPage();
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(door.url);
  let stopped = false;
  return {
    page,
    async stop() {
      if (stopped) return;
      stopped = true;
      await context.close();
      child.stdin.end();
      assert.equal(await exited, 0, "the test host ended with an error");
    },
  };
}

// Every text and button on the page lies inside the window across, and inside
// its box: the dialog, card, banner or code box around it.
async function assertInside(page, what) {
  const faults = await page.evaluate(() => {
    const out = [];
    const W = document.documentElement.clientWidth;
    if (document.documentElement.scrollWidth > W + 1) out.push(`the page is ${document.documentElement.scrollWidth} px wide`);
    const boxOf = (el) => el.closest("[role=dialog],[role=alertdialog],section,[data-tone],[data-dialog-body],[data-dialog-actions],pre,code,label");
    const check = (rect, el, label) => {
      if (rect.width === 0 || rect.height === 0) return;
      if (rect.left < -0.5 || rect.right > W + 0.5) out.push(`${label} runs out of the window (${Math.round(rect.left)}..${Math.round(rect.right)} of ${W})`);
      // A button's label inside its button, down as well as across.
      const inButton = el.closest("button");
      if (inButton) {
        const b = inButton.getBoundingClientRect();
        if (rect.top < b.top - 0.5 || rect.bottom > b.bottom + 0.5) {
          out.push(`${label} spills out of its button (${Math.round(rect.top)}..${Math.round(rect.bottom)} in ${Math.round(b.top)}..${Math.round(b.bottom)})`);
        }
      }
      const box = boxOf(el.parentElement ?? el) ?? boxOf(el);
      if (box && box !== el) {
        const b = box.getBoundingClientRect();
        if (rect.left < b.left - 0.5 || rect.right > b.right + 0.5) {
          out.push(`${label} runs out of its ${box.tagName.toLowerCase()} (${Math.round(rect.left)}..${Math.round(rect.right)} in ${Math.round(b.left)}..${Math.round(b.right)})`);
        }
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim() || el.closest("[aria-hidden=true],script,style") || getComputedStyle(el).visibility === "hidden") continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) check(r, el, JSON.stringify(n.textContent.trim().slice(0, 40)));
    }
    for (const b of document.querySelectorAll("button, [role=button], input, textarea")) {
      if (b.closest("[aria-hidden=true]") || getComputedStyle(b).visibility === "hidden") continue;
      check(b.getBoundingClientRect(), b, `the control ${JSON.stringify((b.textContent || b.getAttribute("aria-label") || b.tagName).trim().slice(0, 40))}`);
    }
    // Words stay whole: each word's boxes lie on one line, except in a text
    // that holds an address, a user, a name or a path (those break anywhere)
    // and in code. A line may end after a hyphen.
    // Marked by its class, not by the style it computes to, so that a
    // rule that lets every text break does not pass for one.
    const breaks = (el) => !!el.closest(".wrap-anywhere, .break-all, .changelog, pre, code, textarea, input");
    const words = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = words.nextNode(); n; n = words.nextNode()) {
      const el = n.parentElement;
      if (!el || !n.textContent.trim() || el.closest("[aria-hidden=true],script,style,.xterm") || getComputedStyle(el).visibility === "hidden" || breaks(el)) continue;
      for (const m of n.textContent.matchAll(/[^\s-]+-*/g)) {
        const range = document.createRange();
        range.setStart(n, m.index);
        range.setEnd(n, m.index + m[0].length);
        const tops = [...range.getClientRects()].filter((r) => r.width > 0).map((r) => r.top);
        if (tops.length > 1 && Math.max(...tops) - Math.min(...tops) > 1) {
          out.push(`the word ${JSON.stringify(m[0])} of ${JSON.stringify(n.textContent.trim().slice(0, 40))} is split across lines`);
        }
      }
    }
    return out;
  });
  assert.deepEqual(faults, [], `${what}: ${faults.join("; ")}`);
}

async function shoot(page, name) {
  await page.screenshot({ path: join(artifacts ?? dir, `${name}.png`) });
}

// The bottom area keeps at most its share of the window.
async function assertBottomShare(page) {
  const box = await page.locator("[data-area=bottom]").boundingBox();
  assert.ok(box, "the bottom area");
  assert.ok(box.height <= height * bottomShare + 1, `the bottom area takes ${box.height} px of ${height}`);
  assert.ok(box.y + box.height <= height + 0.5, "the bottom area is in view");
}

// The open dialog's row of choices in view, the body's failure (its first
// alert after the warning) brought into view in its scrolling body.
async function assertChoicesInView(page, dialog, choices) {
  const popup = await dialog.boundingBox();
  assert.ok(popup && popup.y >= -0.5 && popup.y + popup.height <= height + 0.5, "the dialog fits the window");
  for (const name of choices) {
    const b = await dialog.locator("[data-dialog-actions]").getByRole("button", { name, exact: true }).boundingBox();
    assert.ok(b, `the choice ${name}`);
    assert.ok(b.y >= popup.y - 0.5 && b.y + b.height <= popup.y + popup.height + 0.5 && b.y + b.height <= height + 0.5, `the choice ${name} is in view`);
    assert.ok(b.x >= popup.x - 0.5 && b.x + b.width <= popup.x + popup.width + 0.5, `the choice ${name} is inside the dialog`);
  }
}
async function assertFailureInView(page, dialog, text) {
  const body = await dialog.locator("[data-dialog-body]").boundingBox();
  const alert = await dialog.getByText(text, { exact: false }).last().boundingBox();
  assert.ok(body && alert, `the failure ${text}`);
  // Its start in view, and all of it, or as much as the body holds below
  // the body's padding.
  const shown = Math.min(alert.y + alert.height, body.y + body.height) - alert.y;
  assert.ok(
    alert.y >= body.y - 0.5 && shown >= Math.min(alert.height, body.height - 40) - 0.5,
    `the failure ${text} is in view (${alert.y}+${alert.height} in ${body.y}+${body.height})`,
  );
}

const button = (page, name) => page.getByRole("button", { name, exact: true });

// From the chooser to a created Hetzner server. On the way the price note's
// Refresh runs in its sentence: a space before it, and its line's height.
async function createHetznerServer(page) {
  await page.getByText("On your own server", { exact: true }).click({ timeout: actionTime });
  await button(page, "Continue").click();
  await page.getByRole("heading", { name: "Choose a provider", exact: true }).waitFor();
  await page.getByRole("radio").first().check();
  await button(page, "Continue").click();
  await page.getByLabel("Hetzner API token", { exact: true }).fill(fakes.info.hetznerToken);
  await button(page, "Connect").click();
  await page.getByText("Choose your server", { exact: true }).waitFor({ timeout: actionTime });
  await page.getByRole("radio", { name: "Nuremberg" }).check();
  await page.getByText("CX32 · 4 vCPU · 80 GB disk · €7.59/month", { exact: true }).click();
  const refresh = button(page, "Refresh");
  await refresh.waitFor();
  const note = await refresh.evaluate((el) => {
    let before = el.previousSibling;
    while (before && !before.textContent.trim()) before = before.previousSibling;
    const text = before.textContent.trimEnd();
    const range = document.createRange();
    range.setStart(before, Math.max(text.length - 1, 0));
    range.setEnd(before, text.length);
    const rects = range.getClientRects();
    const end = rects[rects.length - 1];
    const link = el.getClientRects()[0];
    const p = el.closest("p");
    return { gap: link.left - end.right, sameLine: Math.abs(link.top - end.top) < 2, height: el.getBoundingClientRect().height, line: parseFloat(getComputedStyle(p).lineHeight) };
  });
  if (note.sameLine) assert.ok(note.gap >= 0 && note.gap < 8, `a space before Refresh, not ${note.gap} px`);
  assert.ok(note.height <= note.line + 0.5, `Refresh is ${note.height} px high in lines of ${note.line} px`);
  await assertInside(page, "the server choice");
  await shoot(page, "server-choice");
  await button(page, "Create server · €8.19 a month").click();
  await page.getByText("Setting up your server…", { exact: true }).waitFor({ timeout: actionTime });
}

for (const size of sizes) for (const name of names) {
  test(`the screens at ${size.width} by ${size.height}${size.rootFont ? ` with a ${size.rootFont} px root font` : ""} with a host name of ${name.length} characters`, { timeout: 10 * actionTime }, async () => {
    ({ width, height, rootFont } = size);
    const home = join(dir, `home-${name.length}${size.tag}`);
    seed(home, name, own);
    const tag = (what) => `${what}-${name.length}${size.tag}`;
    let host = await startHost(home, name);
    let page = host.page;
    try {
      // This computer has no Docker, so both tabs show; the keys move
      // between them, choosing each.
      const computerTab = page.getByRole("tab", { name: "This computer", exact: true });
      const cloudTab = page.getByRole("tab", { name: "Cloud", exact: true });
      await computerTab.waitFor({ timeout: actionTime });
      await computerTab.focus();
      for (const [key, focused] of [["ArrowRight", "Cloud"], ["Home", "This computer"], ["End", "Cloud"], ["ArrowLeft", "This computer"], ["ArrowLeft", "Cloud"]]) {
        await page.keyboard.press(key);
        assert.equal(await page.evaluate(() => document.activeElement?.textContent), focused, `after ${key}`);
        assert.equal(await page.getByRole("tab", { name: focused, exact: true }).getAttribute("aria-selected"), "true", `${focused} chosen after ${key}`);
      }
      assert.equal(await cloudTab.getAttribute("aria-selected"), "true");

      // The server home with the three banners under it.
      await button(page, "Connect and open").waitFor({ timeout: actionTime });
      await page.getByText(`On ${name}`, { exact: true }).waitFor();
      for (const title of ["SSH key wintrope-k3y1ft left at Hetzner", "Unconfirmed server wintrope-q4zk2m at Hetzner", "Unconfirmed server wintrope-r5ya3n at Hetzner"]) {
        await page.getByText(title, { exact: true }).waitFor({ timeout: actionTime });
      }
      await assertBottomShare(page);
      // The page keeps the rest, less the tabs, which grow with the text.
      const area = await page.locator("[data-area=server]").boundingBox();
      assert.ok(area.height >= height * (1 - bottomShare) - 60 * ((rootFont || 16) / 16), `the page keeps ${area.height} px of ${height}`);
      // The separating dot stays with the place, never alone at a line's end.
      const dot = await page.locator("[data-card-place] > [aria-hidden]").evaluate((el) => {
        const place = el.nextElementSibling.getClientRects()[0];
        const d = el.getBoundingClientRect();
        return { dot: d.top, place: place.top };
      });
      assert.ok(Math.abs(dot.dot - dot.place) < 2, `the dot is on the place's first line (${dot.dot} and ${dot.place})`);
      await page.getByText(`Your own server · root@${name}`, { exact: true }).waitFor();
      await assertInside(page, "the home");
      await shoot(page, tag("home"));
      await page.locator("[data-area=bottom]").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await shoot(page, tag("home-banners-scrolled"));

      // In the dark palette a disabled primary button is no enabled
      // secondary one: the token dialog of a banner's check.
      await page.emulateMedia({ colorScheme: "dark" });
      await page.locator("[data-tone=warning]").filter({ hasText: "wintrope-q4zk2m" }).getByRole("button", { name: "Check again", exact: true }).click();
      const tokenDialog = page.getByRole("dialog", { name: "Check wintrope-q4zk2m at Hetzner" });
      await tokenDialog.waitFor();
      const colours = async (b) => b.evaluate((el) => ({ bg: getComputedStyle(el).backgroundColor, fg: getComputedStyle(el).color }));
      const submit = tokenDialog.getByRole("button", { name: "Check again", exact: true });
      assert.ok(await submit.isDisabled());
      await page.waitForTimeout(300);
      const off = await colours(submit);
      const secondary = await colours(tokenDialog.getByRole("button", { name: "Cancel", exact: true }));
      assert.notEqual(off.bg, secondary.bg, "the disabled primary button's fill is not the secondary one's");
      assert.notEqual(off.fg, secondary.fg, "the disabled primary button's text is not the secondary one's");
      await shoot(page, tag("disabled-primary-dark"));
      await tokenDialog.getByRole("button", { name: "Cancel", exact: true }).click();
      await tokenDialog.waitFor({ state: "detached" });
      await page.emulateMedia({ colorScheme: "light" });

      // Advanced: the key of the name is saved within the name limit.
      await button(page, "Advanced").click();
      await page.getByRole("heading", { name: "Advanced", exact: true }).waitFor();
      await button(page, "Save key").click();
      const saved = page.getByText(/^Saved to .*\. To sign in to your server:$/);
      await saved.waitFor({ timeout: actionTime });
      const path = /^Saved to (.*)\. To sign in to your server:$/.exec(await saved.innerText())[1];
      assert.equal(join(home, ".ssh"), join(path, ".."));
      assert.ok(Buffer.byteLength(basename(path)) <= 255, `the key's file name has ${basename(path).length} bytes`);
      assert.ok(basename(path).startsWith(`wintrope-${name.slice(0, 200)}`), basename(path));
      assert.equal(readFileSync(path, "utf8"), key);
      assert.deepEqual(readdirSync(join(home, ".ssh")), [basename(path)]);
      await assertInside(page, "the Advanced page");
      await shoot(page, tag("advanced"));

      // The removal dialog: the title and the word to type break inside
      // it; a failed wipe leaves its choices in view.
      await page.getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      const removal = page.getByRole("dialog", { name: `Remove Wintrope from ${name}?` });
      await removal.waitFor();
      await assertInside(page, "the removal dialog");
      await assertChoicesInView(page, removal, ["Cancel", "Remove Wintrope"]);
      await shoot(page, tag("removal"));
      await removal.getByLabel(`Type ${name} to confirm`, { exact: true }).fill(name);
      await removal.getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      const ownFailure = "Could not remove Wintrope from your server. Try again. If your server no longer exists";
      await removal.getByText(ownFailure, { exact: false }).waitFor({ timeout: actionTime });
      await assertChoicesInView(page, removal, ["Cancel", "Forget in Launcher only", "Remove Wintrope"]);
      await assertFailureInView(page, removal, ownFailure);
      await assertInside(page, "the removal dialog after a failed wipe");
      await shoot(page, tag("removal-wipe-failed"));
      await removal.getByRole("button", { name: "Cancel", exact: true }).click();
      await removal.waitFor({ state: "detached" });
      await host.stop();

      // The removed page, its key not saved: the link runs in its sentence.
      const auth = join(home, ".config", "wintrope-launcher", "state", "server_auth.json");
      const noted = JSON.parse(readFileSync(auth, "utf8"));
      assert.equal(noted.servers[own].savedKeyPath, path, "the sign-in file notes the saved key");
      delete noted.servers[own].savedKeyPath;
      writeFileSync(auth, JSON.stringify(noted));
      seed(home, name, own, "removed");
      host = await startHost(home, name);
      page = host.page;
      await page.getByRole("tab", { name: "Cloud", exact: true }).click();
      await page.getByRole("heading", { name: "Wintrope was removed", exact: true }).waitFor({ timeout: actionTime });
      const link = button(page, "Save the key first");
      const spacing = await link.evaluate((el) => {
        const p = el.closest("p");
        return { link: el.getBoundingClientRect().height, line: parseFloat(getComputedStyle(p).lineHeight) };
      });
      assert.ok(spacing.link <= spacing.line + 0.5, `the link is ${spacing.link} px high in lines of ${spacing.line} px`);
      await assertInside(page, "the removed page");
      await shoot(page, tag("removed"));
      await link.click();
      await page.getByText(`Saved to ${path}. To sign in to your server:`, { exact: true }).waitFor({ timeout: actionTime });
      await assertInside(page, "the removed page with the key saved");
      await host.stop();

      // Another run remembers that the key was saved.
      seed(home, name, own, "removed");
      host = await startHost(home, name);
      page = host.page;
      await page.getByRole("tab", { name: "Cloud", exact: true }).click();
      await page.getByText(`Saved to ${path}. To sign in to your server:`, { exact: true }).waitFor({ timeout: actionTime });
      assert.equal(await button(page, "Save the key first").count(), 0, "no offer to save the key again");
      await shoot(page, tag("removed-after-restart"));

      // The user deletes the saved file: the page no longer calls the key
      // saved and offers the save again; Done then leaves the key saved.
      rmSync(path);
      await button(page, "Save the key first").waitFor({ timeout: actionTime });
      assert.equal(await page.getByText(/^Saved to /).count(), 0, "no saved key is named");
      await assertInside(page, "the removed page, the key's file gone");
      await shoot(page, tag("removed-key-file-gone"));
      await button(page, "Save the key first").click();
      await page.getByText(`Saved to ${path}. To sign in to your server:`, { exact: true }).waitFor({ timeout: actionTime });
      assert.equal(readFileSync(path, "utf8"), key);
      await button(page, "Done").click();
      for (const started = Date.now(); JSON.parse(readFileSync(auth, "utf8")).servers[own]; ) {
        assert.ok(Date.now() - started < actionTime, "Done forgets the server");
        await page.waitForTimeout(100);
      }
      assert.equal(readFileSync(path, "utf8"), key, "the key stays in its file");
      await host.stop();

      // The Hetzner server: a refused token, a failed wipe and a server
      // Hetzner does not have, each with its choices in view.
      seed(home, name, cloud);
      host = await startHost(home, name);
      page = host.page;
      await page.getByRole("tab", { name: "Cloud", exact: true }).click();
      await button(page, "Connect and open").waitFor({ timeout: actionTime });
      await page.getByText(/^Hetzner · CX32/).waitFor({ timeout: actionTime });
      await assertInside(page, "the Hetzner server's home");
      await button(page, "Advanced").click();
      await page.getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      const cloudRemoval = page.getByRole("dialog", { name: `Remove Wintrope from ${name}?` });
      const token = cloudRemoval.getByLabel("Hetzner API token", { exact: true });
      await token.waitFor({ timeout: actionTime });
      await cloudRemoval.getByLabel(`Type ${name} to confirm`, { exact: true }).fill(name);
      await token.fill("not-the-token");
      await cloudRemoval.getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      const refused = "Hetzner didn’t accept this token. Check that you copied all of it and that it wasn’t deleted.";
      await cloudRemoval.getByText(refused, { exact: true }).waitFor({ timeout: actionTime });
      await assertChoicesInView(page, cloudRemoval, ["Cancel", "Remove Wintrope"]);
      await assertFailureInView(page, cloudRemoval, refused);
      await assertInside(page, "the removal dialog after a refused token");
      await shoot(page, tag("cloud-removal-token-refused"));

      await token.fill(fakes.info.hetznerToken);
      await cloudRemoval.getByRole("button", { name: "Remove Wintrope", exact: true }).click();
      const wipe = "Launcher couldn’t wipe your server. Deleting it at Hetzner deletes everything on it anyway";
      await cloudRemoval.getByText(wipe, { exact: false }).waitFor({ timeout: actionTime });
      assert.equal(await token.count(), 0, "the saved token is not asked for again");
      await assertChoicesInView(page, cloudRemoval, ["Cancel", "Forget in Launcher only", "Delete at Hetzner without wiping"]);
      await assertFailureInView(page, cloudRemoval, wipe);
      await assertInside(page, "the removal dialog after a failed wipe at Hetzner");
      await shoot(page, tag("cloud-removal-wipe-failed"));

      await fakes.gone(created.id);
      await cloudRemoval.getByRole("button", { name: "Delete at Hetzner without wiping", exact: true }).click();
      const gone = `Hetzner has no server ${created.name} with this token.`;
      await cloudRemoval.getByText(gone, { exact: false }).waitFor({ timeout: actionTime });
      await assertChoicesInView(page, cloudRemoval, ["Cancel", "It’s not in the console, forget it", "Try another token"]);
      await assertFailureInView(page, cloudRemoval, gone);
      await assertInside(page, "the removal dialog of a server Hetzner does not have");
      await shoot(page, tag("cloud-removal-unconfirmed"));
    } catch (err) {
      const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      err.message += `\n--- the page showed:\n${shown}`;
      await shoot(page, tag("failure")).catch(() => undefined);
      throw err;
    } finally {
      await host.stop();
    }
  });
}

// A free port on the loopback, for a program that cannot take port 0.
async function freePort() {
  const probe = createServer();
  await new Promise((r) => probe.listen(0, "127.0.0.1", r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));
  return port;
}

test(`the host key to confirm at 440 by 480 with a host name of 250 characters`, { timeout: 4 * actionTime }, async () => {
  ({ width, height, rootFont } = sizes[0]);
  const name = names[1];
  const sshdDir = join(dir, "sshd");
  mkdirSync(sshdDir, { recursive: true });
  execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-C", "", "-f", join(sshdDir, "host")]);
  const port = await freePort();
  writeFileSync(
    join(sshdDir, "config"),
    `ListenAddress 127.0.0.1\nPort ${port}\nHostKey ${join(sshdDir, "host")}\nPidFile none\nUsePAM no\nAuthorizedKeysFile none\n`,
  );
  // Only its key exchange is needed: the host key comes before any sign-in.
  const sshd = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", join(sshdDir, "config")], { stdio: ["ignore", "ignore", "pipe"] });
  const sshdExit = new Promise((r) => sshd.on("exit", r));
  let log = "";
  sshd.stderr.on("data", (d) => (log += d));
  const home = join(dir, "home-host-key");
  mkdirSync(home, { recursive: true });
  let host;
  try {
    await new Promise((resolve, reject) => {
      const started = Date.now();
      const poll = () => {
        if (/Server listening/.test(log)) return resolve();
        if (sshd.exitCode !== null || Date.now() - started > actionTime) return reject(new Error(`sshd did not listen: ${log}`));
        setTimeout(poll, 100);
      };
      poll();
    });
    host = await startHost(home, name, `127.0.0.1:${port}`);
    const page = host.page;
    await page.getByText("On your own server", { exact: true }).click({ timeout: actionTime });
    await button(page, "Continue").click();
    await page.getByText("Your own server", { exact: true }).click();
    await button(page, "Continue").click();
    await page.getByRole("heading", { name: "Connect your server", exact: true }).waitFor();
    await page.getByLabel("Address", { exact: true }).fill(name);
    await page.getByPlaceholder("Paste your private SSH key").fill(key);
    await page.getByText("ED25519 key", { exact: true }).waitFor({ timeout: actionTime });
    await button(page, "Connect").click();
    await page.getByRole("heading", { name: "Confirm your server’s identity", exact: true }).waitFor({ timeout: actionTime });
    await page.getByText(`${name}:22`, { exact: true }).waitFor();
    await assertInside(page, "the host key to confirm");
    await shoot(page, "host-key-250");
  } catch (err) {
    if (host) await shoot(host.page, "host-key-failure").catch(() => undefined);
    throw err;
  } finally {
    await host?.stop();
    sshd.kill("SIGTERM");
    await sshdExit;
  }
});

// Whether the element's box lies within the window, top to bottom; a box
// taller than the window counts when its top is in view.
async function inView(locator) {
  const b = await locator.boundingBox();
  return !!b && b.y >= -0.5 && (b.y + b.height <= height + 0.5 || (b.height > height && b.y < 1));
}

// After Connect the form's failure is in view, or the field that took the
// focus with its error under it, at each size: with no key, with a key and
// a server that closes the connection at once.
for (const size of sizes) {
  test(`the connection form's failures in view after Connect at ${size.width} by ${size.height}${size.rootFont ? ` with a ${size.rootFont} px root font` : ""}`, { timeout: 4 * actionTime }, async () => {
    ({ width, height, rootFont } = size);
    const name = names[0];
    const home = join(dir, `home-form${size.tag}`);
    mkdirSync(home, { recursive: true });
    const host = await startHost(home, name);
    const page = host.page;
    const tag = (what) => `${what}${size.tag}`;
    try {
      await page.getByText("On your own server", { exact: true }).click({ timeout: actionTime });
      await button(page, "Continue").click();
      await page.getByText("Your own server", { exact: true }).click();
      await button(page, "Continue").click();
      await page.getByRole("heading", { name: "Connect your server", exact: true }).waitFor();
      await assertInside(page, "the connection form");
      await page.getByLabel("Address", { exact: true }).fill(name);

      // No key: the focus goes to the key, its error in view under it.
      await button(page, "Connect").click();
      const noKey = page.getByText("Choose or paste your private SSH key.", { exact: true });
      await noKey.waitFor({ timeout: actionTime });
      const keyField = page.locator("[data-invalid]").filter({ has: noKey });
      assert.ok(await keyField.evaluate((el) => el.contains(document.activeElement)), "the key's field has the focus");
      assert.ok(await inView(page.locator(":focus")), "the focused control is in view");
      assert.ok(await inView(noKey), "the key's error is in view");
      await assertInside(page, "the connection form without a key");
      await shoot(page, tag("form-no-key"));

      // A key, and a server that closes every connection: the failure under
      // the form is in view once the form comes back.
      await page.getByPlaceholder("Paste your private SSH key").fill(key);
      await page.getByText("ED25519 key", { exact: true }).waitFor({ timeout: actionTime });
      await assertInside(page, "the key box");
      await shoot(page, tag("form-key-box"));
      await button(page, "Connect").click();
      await page.getByRole("heading", { name: "Connect your server", exact: true }).waitFor({ timeout: actionTime });
      const failure = page.locator("form [role=alert], [role=alert]").filter({ hasNotText: "Choose or paste" }).last();
      await failure.waitFor({ timeout: actionTime });
      const focusedField = page.locator("[data-invalid]:focus-within");
      if ((await focusedField.count()) > 0) {
        assert.ok(await inView(focusedField.first()), `the focused field ${await focusedField.first().innerText()} is in view with its error`);
      } else {
        assert.ok(await inView(failure), `the failure ${await failure.innerText()} is in view`);
      }
      await assertInside(page, "the connection form after a failed check");
      await shoot(page, tag("form-check-failed"));
    } catch (err) {
      const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      err.message += `\n--- the page showed:\n${shown}`;
      await shoot(page, tag("form-failure")).catch(() => undefined);
      throw err;
    } finally {
      await host.stop();
    }
  });
}

// What has the focus: its role or tag, its name, and whether it is a
// control the user can see (not a page body, not an empty stop).
async function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return { what: "body", name: "", visible: false };
    const r = el.getBoundingClientRect();
    const label = el.labels?.[0]?.textContent ?? "";
    return {
      what: el.getAttribute("role") || el.tagName.toLowerCase(),
      name: (el.getAttribute("aria-label") || label || el.textContent || el.getAttribute("placeholder") || "").trim(),
      visible: r.width > 2 && r.height > 2 && getComputedStyle(el).visibility !== "hidden",
    };
  });
}
async function assertFocus(page, want, step) {
  const got = await focused(page);
  assert.ok(got.visible, `${step}: the focus is on a visible control, not ${JSON.stringify(got)}`);
  assert.equal(got.what, want.what, `${step}: focus on ${JSON.stringify(got)}`);
  if (want.name instanceof RegExp) assert.match(got.name, want.name, `${step}: focus on ${JSON.stringify(got)}`);
  else assert.equal(got.name, want.name, `${step}: focus on ${JSON.stringify(got)}`);
  assert.ok(await inView(page.locator(":focus")), `${step}: the focused control is in view`);
}

// Whole tasks by keyboard alone, the focus asserted after every step: a
// key made in its dialog, a removal that fails and is tried again, and a
// banner's token dialog closed with Escape.
for (const size of [sizes[0], sizes[2]]) {
  test(`whole tasks by keyboard at ${size.width} by ${size.height}${size.rootFont ? ` with a ${size.rootFont} px root font` : ""}`, { timeout: 4 * actionTime }, async () => {
    ({ width, height, rootFont } = size);
    const name = names[0];
    const tag = (what) => `${what}${size.tag}`;
    let home = join(dir, `home-keys${size.tag}`);
    mkdirSync(home, { recursive: true });
    let host = await startHost(home, name);
    let page = host.page;
    const key = (k) => page.keyboard.press(k);
    try {
      // A key made in its dialog.
      await page.getByText("On your own server", { exact: true }).click({ timeout: actionTime });
      await button(page, "Continue").click();
      await page.getByText("Your own server", { exact: true }).click();
      await button(page, "Continue").click();
      await page.getByRole("heading", { name: "Connect your server", exact: true }).waitFor();
      await button(page, "Create a new key").focus();
      await key("Enter");
      const keyDialog = page.getByRole("dialog", { name: "Create an SSH key" });
      await keyDialog.waitFor();
      await assertFocus(page, { what: "input", name: "Passphrase" }, "the key dialog opened");
      await page.keyboard.type("one passphrase");
      await key("Tab");
      await assertFocus(page, { what: "input", name: "Confirm passphrase" }, "Tab");
      await page.keyboard.type("another");
      await key("Enter");
      await keyDialog.getByText(/passphrases do not match/i).first().waitFor({ timeout: actionTime });
      const invalid = await focused(page);
      assert.ok(invalid.visible && /passphrase/i.test(invalid.name), `after the mismatch: focus on ${JSON.stringify(invalid)}`);
      await assertChoicesInView(page, keyDialog, ["Cancel", "Create key"]);
      await shoot(page, tag("keys-mismatch"));
      // Both fields emptied: a key without a passphrase.
      await button(keyDialog, "Cancel").waitFor();
      for (const field of ["Passphrase", "Confirm passphrase"]) {
        await keyDialog.getByLabel(field, { exact: true }).focus();
        await key("ControlOrMeta+a");
        await key("Backspace");
      }
      await assertFocus(page, { what: "input", name: "Confirm passphrase" }, "the fields emptied");
      await key("Enter");
      await keyDialog.waitFor({ state: "detached", timeout: actionTime });
      await assertFocus(page, { what: "textarea", name: "Public key" }, "the key made");
      await key("Tab");
      await assertFocus(page, { what: "button", name: "Copy public key" }, "Tab");
      await host.stop();

      // A removal that fails, tried again with Enter.
      home = join(dir, `home-keys-remove${size.tag}`);
      seed(home, name, own);
      host = await startHost(home, name);
      page = host.page;
      await page.getByRole("tab", { name: "Cloud", exact: true }).click({ timeout: actionTime });
      await button(page, "Advanced").click({ timeout: actionTime });
      const remove = page.getByRole("button", { name: "Remove Wintrope", exact: true });
      await remove.focus();
      await key("Enter");
      const removal = page.getByRole("dialog", { name: `Remove Wintrope from ${name}?` });
      await removal.waitFor();
      const confirmField = { what: "input", name: `Type ${name} to confirm` };
      await assertFocus(page, confirmField, "the removal dialog opened");
      await assertFocusedInBody(page, removal, "the removal dialog opened");
      await page.keyboard.type(name);
      const ownFailure = "Could not remove Wintrope from your server. Try again. If your server no longer exists";
      for (const attempt of ["first", "second"]) {
        await key("Enter");
        await removal.getByText(ownFailure, { exact: false }).waitFor({ timeout: actionTime });
        await removal.getByRole("button", { name: "Remove Wintrope", exact: true }).waitFor();
        await page.waitForFunction(() => document.activeElement && document.activeElement !== document.body && !document.activeElement.disabled, null, { timeout: actionTime });
        await assertFocus(page, { what: "button", name: "Remove Wintrope" }, `the ${attempt} removal failed`);
        await assertFailureInView(page, removal, ownFailure);
      }
      await shoot(page, tag("keys-removal-failed"));
      // Every Tab stop of the dialog is a control in view, none empty, and
      // the focus stays inside it.
      const stops = [];
      for (let i = 0; i < 8; i++) {
        await key("Tab");
        const got = await focused(page);
        assert.ok(got.visible && got.what !== "body", `Tab ${i + 1}: focus on ${JSON.stringify(got)}`);
        assert.ok(await removal.evaluate((el) => el.contains(document.activeElement)), `Tab ${i + 1}: the focus stays in the dialog`);
        stops.push(got.name);
      }
      for (const want of ["Cancel", "Forget in Launcher only", "Remove Wintrope", `Type ${name} to confirm`]) {
        assert.ok(stops.includes(want), `${want} is a Tab stop: ${JSON.stringify(stops)}`);
      }
      await key("Escape");
      await removal.waitFor({ state: "detached" });
      await assertFocus(page, { what: "button", name: "Remove Wintrope" }, "Escape");

      // A banner's token dialog closed with Escape: the focus goes back to
      // the banner's Check again.
      await button(page, "Back").click();
      const banner = page.locator("[data-tone=warning]").filter({ hasText: "wintrope-q4zk2m" });
      const check = banner.getByRole("button", { name: "Check again", exact: true });
      await check.focus();
      await key("Enter");
      const tokenDialog = page.getByRole("dialog", { name: "Check wintrope-q4zk2m at Hetzner" });
      await tokenDialog.waitFor({ timeout: actionTime });
      await assertFocus(page, { what: "input", name: "Hetzner API token" }, "the token dialog opened");
      await key("Escape");
      await tokenDialog.waitFor({ state: "detached" });
      await assertFocus(page, { what: "button", name: "Check again" }, "Escape");
      assert.ok(await check.evaluate((el) => el === document.activeElement), "the focus is on this banner's Check again");
    } catch (err) {
      const shown = await page.locator("body").innerText().catch((e) => `(unreadable: ${e.message})`);
      err.message += `\n--- the page showed:\n${shown}`;
      await shoot(page, tag("keys-failure")).catch(() => undefined);
      throw err;
    } finally {
      await host.stop();
    }
  });
}

// The focused control lies wholly inside the dialog's scrolling body, not
// under its row of choices.
async function assertFocusedInBody(page, dialog, step) {
  const body = await dialog.locator("[data-dialog-body]").boundingBox();
  const f = await page.locator(":focus").boundingBox();
  assert.ok(body && f && f.y >= body.y - 0.5 && f.y + f.height <= body.y + body.height + 0.5, `${step}: the focused control (${f?.y}+${f?.height}) is inside the dialog's body (${body?.y}+${body?.height})`);
}
