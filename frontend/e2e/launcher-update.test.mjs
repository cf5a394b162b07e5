// The launcher's own update in Debian's chromium: the test host runs the
// real update service over its stand-in self-updater, which offers one
// release and downloads it in steps this test drives. The check at start
// brings the notice; the dialog shows the notes, the download's progress,
// the restart, and cannot be dismissed once the launcher restarts.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";

import { launchChromium } from "./chromium.mjs";

const uihostPath = process.env.UIHOST;
assert.ok(uihostPath, "UIHOST must name the test host binary");

const longLine = "x".repeat(400);
const notes = [
  "## 1.3.0",
  "",
  "- Faster start",
  "",
  `| column | value |\n|---|---|\n| wide | ${longLine} |`,
  "",
  "```",
  longLine,
  "```",
  "",
  "<b>raw</b>",
].join("\n");

let dir;
let host;
let hostExit;
let door;
let browser;
let page;
const reports = [];
const problems = [];

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-update-"));
  const release = join(dir, "release.json");
  writeFileSync(release, JSON.stringify({ version: "1.3.0", name: "Wintrope Launcher 1.3.0", notes }));
  host = spawn(
    uihostPath,
    ["--data", join(dir, "data"), "--settings", join(dir, "settings"), "--launcher-release", release, "--launcher-version", "1.2.0"],
    { stdio: ["pipe", "pipe", "pipe"] },
  );
  host.stderr.resume();
  hostExit = new Promise((resolve) => host.on("exit", (code) => resolve(code)));
  const lines = createInterface({ input: host.stdout });
  door = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    host.once("exit", () => reject(new Error("the test host ended before it listened")));
  });
  lines.on("line", (line) => reports.push(JSON.parse(line)));

  browser = await launchChromium();
  const context = await browser.newContext({ viewport: { width: 520, height: 640 } });
  await context.addInitScript((token) => {
    window.__wintropeBridge = { token };
  }, door.token);
  page = await context.newPage();
  page.on("pageerror", (e) => problems.push(String(e)));
  await page.goto(door.url);
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) {
    host.stdin.end();
    assert.equal(await hostExit, 0, "the test host ended with an error");
    const log = readFileSync(join(dir, "settings", "logs", "launcher.log"), "utf8");
    assert.match(log, /launcher: stopped\n$/);
  }
  rmSync(dir, { recursive: true, force: true });
});

async function call(name, args = []) {
  return page.evaluate(
    async ({ name, args }) => {
      const r = await fetch(`/rpc/${name}`, {
        method: "POST",
        headers: { "X-Wintrope-Bridge": window.__wintropeBridge.token, "X-Call-Id": `c${Math.random()}`.replace(".", ""), "Content-Type": "application/json" },
        body: JSON.stringify(args),
      });
      return r.json();
    },
    { name, args },
  );
}

test("the check at start offers the release; the dialog downloads it and restarts into it", async () => {
  const notice = page.getByRole("region", { name: "Launcher update" });
  await notice.getByText("Wintrope Launcher 1.3.0 is available").waitFor({ timeout: 10000 });
  await notice.getByRole("button", { name: "View update" }).click();

  const dialog = page.getByRole("dialog");
  await dialog.getByText("What’s new in Wintrope Launcher 1.3.0").waitFor();
  await dialog.getByText("Wintrope keeps running while Launcher updates.", { exact: false }).waitFor();
  // The notes: raw HTML stays text; the wide table and code block scroll
  // inside the notes instead of widening the dialog.
  const shape = await dialog.evaluate((d) => {
    const changelog = d.querySelector(".changelog");
    const pre = changelog.querySelector("pre");
    const table = changelog.querySelector("table");
    return {
      bold: changelog.querySelector("b") !== null,
      rawText: changelog.textContent.includes("<b>raw</b>"),
      dialogWidth: d.getBoundingClientRect().width,
      preScrolls: pre.scrollWidth > pre.clientWidth && getComputedStyle(pre).overflowX === "auto",
      tableScrolls: table.scrollWidth > table.clientWidth,
    };
  });
  assert.deepEqual(
    { bold: shape.bold, rawText: shape.rawText, preScrolls: shape.preScrolls, tableScrolls: shape.tableScrolls },
    { bold: false, rawText: true, preScrolls: true, tableScrolls: true },
  );
  assert.ok(shape.dialogWidth <= 520, `the dialog is ${shape.dialogWidth} px wide`);

  await dialog.getByRole("button", { name: "Update" }).click();
  const bar = dialog.getByRole("progressbar", { name: "Download progress" });
  await bar.waitFor();
  assert.equal(await bar.getAttribute("aria-valuenow"), "40");
  await dialog.getByText("40%").waitFor();

  assert.equal((await call("StandInUpdater.FinishDownload")).ok, true);
  const restart = dialog.getByRole("button", { name: "Restart to update" });
  await restart.waitFor({ timeout: 10000 });
  await dialog.getByText("The update is ready. Restart Wintrope Launcher to apply it.").first().waitFor();
  await restart.click();
  await dialog.getByText("Restarting Wintrope Launcher…").first().waitFor();
  assert.deepEqual(reports, [{ restart: true }]);

  // Restarting: neither Escape nor the disabled Close dismisses it.
  await page.keyboard.press("Escape");
  await page.mouse.click(5, 5);
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await dialog.getByRole("button", { name: "Close" }).isDisabled(), true);
  assert.deepEqual(problems, []);
});
