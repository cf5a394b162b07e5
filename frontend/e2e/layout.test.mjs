// Layouts as chromium draws them in the window's sizes. The unconfirmed
// cloud server's banner: the test host starts with a Hetzner record that no
// server owns (a creation cut short), which the bottom area shows at once; its
// text must keep a readable width beside or above the buttons, and the banner
// must leave the page room. The support report's button on this computer's
// Advanced page, which must not move when it reads "Copied".
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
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

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "wl-e2e-banner-"));
  mkdirSync(join(dir, "settings", "state"), { recursive: true });
  // No token is held, so nothing asks the provider; the record stays
  // unconfirmed.
  writeFileSync(
    join(dir, "settings", "state", "hetzner.json"),
    JSON.stringify({
      token: "",
      servers: [
        {
          cloudProvider: "hetzner",
          deployment: "",
          id: "",
          name: "wintrope-q4zk2m",
          keyID: "",
          location: "nbg1",
          serverType: "cx32",
          label: "CX32",
          ipv4: "",
          hostKey: "",
          city: "",
          cores: 0,
          memoryGB: 0,
          diskGB: 0,
          monthlyCents: 0,
          currency: "EUR",
          taxIncluded: true,
          ipv4Extra: true,
          starting: false,
          unconfirmed: "",
          deleted: false,
        },
      ],
      choice: { location: "", serverType: "" },
    }),
  );
  host = spawn(uihostPath, ["--data", join(dir, "data"), "--settings", join(dir, "settings")], { stdio: ["pipe", "pipe", "pipe"] });
  host.stderr.resume();
  hostExit = new Promise((resolve) => host.on("exit", (code) => resolve(code)));
  const lines = createInterface({ input: host.stdout });
  door = await new Promise((resolve, reject) => {
    lines.once("line", (line) => resolve(JSON.parse(line)));
    host.once("exit", () => reject(new Error("the test host ended before it listened")));
  });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) {
    host.stdin.end();
    assert.equal(await hostExit, 0, "the test host ended with an error");
  }
  rmSync(dir, { recursive: true, force: true });
});

const overlap = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;

for (const [width, height] of [
  [440, 480],
  [520, 640],
]) {
  test(`the unconfirmed server's banner at ${width} by ${height}`, async () => {
    const context = await browser.newContext({ viewport: { width, height } });
    await context.addInitScript((token) => {
      window.__wintropeBridge = { token };
    }, door.token);
    const page = await context.newPage();
    await page.goto(door.url);
    const title = page.getByText("Unconfirmed server wintrope-q4zk2m at Hetzner", { exact: true });
    await title.waitFor({ timeout: 20_000 });
    await page.getByText(/^Launcher couldn’t confirm whether Hetzner created your server wintrope-q4zk2m\./).waitFor();
    const banner = page.locator("[data-tone=warning]").filter({ has: title });
    const b = await banner.boundingBox();
    // The box of the title and the detail.
    const text = await title.locator("..").boundingBox();
    assert.ok(b && text);
    assert.ok(text.width >= b.width / 2, `the text is ${text.width} px of the banner's ${b.width} px`);
    for (const name of ["Check again", "It’s not in the console, forget it"]) {
      const button = await banner.getByRole("button", { name, exact: true }).boundingBox();
      assert.ok(button, name);
      assert.ok(!overlap(button, text), `${name} covers the text`);
      assert.ok(button.x >= b.x && button.x + button.width <= b.x + b.width + 0.5, `${name} stays inside the banner`);
    }
    // The banner stays in view below the page and leaves it most of the
    // window.
    assert.ok(b.y + b.height <= height + 0.5, "the banner is in view");
    assert.ok(b.height <= height / 2, `the banner takes ${b.height} px of ${height}`);
    await page.getByRole("heading", { name: "Where should Wintrope run?" }).waitFor();
    if (process.env.E2E_SCREENSHOTS) await page.screenshot({ path: join(process.env.E2E_SCREENSHOTS, `banner-${width}x${height}.png`) });
    await context.close();
  });
}

test("the support report's button keeps its place when it reads Copied", async () => {
  const context = await browser.newContext({ viewport: { width: 440, height: 480 } });
  await context.addInitScript((token) => {
    window.__wintropeBridge = { token };
  }, door.token);
  const page = await context.newPage();
  await page.goto(door.url);
  await page.getByRole("heading", { name: "Where should Wintrope run?" }).waitFor({ timeout: 20_000 });
  // On this computer, whatever the engine says, the footer offers the
  // Advanced page.
  await page.getByRole("button", { name: "Continue", exact: true }).click();
  await page.getByRole("button", { name: "Advanced", exact: true }).click();
  const copy = page.getByRole("button", { name: "Copy support report", exact: true });
  await copy.waitFor({ timeout: 20_000 });
  // Within its card: clicking may scroll the page.
  const place = (button) =>
    button.evaluate((el) => {
      const card = el.closest("section").getBoundingClientRect();
      const r = el.getBoundingClientRect();
      return { x: r.x - card.x, y: r.y - card.y, width: r.width, height: r.height };
    });
  const before = await place(copy);
  await copy.click();
  const copied = page.getByRole("button", { name: "Copied", exact: true });
  await copied.waitFor({ timeout: 20_000 });
  await page.getByText("Details copied. Paste them into your message to support.", { exact: true }).waitFor();
  assert.deepEqual(await place(copied), before);
  await context.close();
});
