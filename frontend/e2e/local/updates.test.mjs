// The server-image update offer, clicked through in chromium against the
// real back end, the test bed's engine and a signed release service: once
// Wintrope is installed and the service publishes a newer release, the home
// screen offers it and the update dialog shows its notes. The notes carry
// raw HTML, a script and remote images that point at a loopback address the
// test watches: none of it may run or load.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before } from "node:test";

import { cardSays, rpc, see, startRig, step, stopRig, until } from "./harness.mjs";

let rig;
let page;
// Every request that reached the watched address, and every one the page
// made towards it.
let watched;
const reached = [];
const asked = [];

before(async () => {
  watched = createServer((request, response) => {
    reached.push(request.url);
    response.writeHead(200, { "Content-Type": "image/png" });
    response.end();
  });
  await new Promise((r) => watched.listen(0, "127.0.0.1", r));
  rig = await startRig();
  page = rig.page;
  const origin = `http://127.0.0.1:${watched.address().port}`;
  page.on("request", (request) => {
    if (request.url().startsWith(origin)) asked.push(request.url());
  });
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  await stopRig(rig);
  await new Promise((r) => watched.close(r));
});

const execute = (action) =>
  rpc(page, "DeploymentService.Execute", [{ action, channel: "latest", preparedImageID: "", confirmInterruption: false }]);

// The notes of a release, as the release service serves them.
function publishNotes(version, markdown) {
  const folder = join(rig.releases.site, "api", "headless", "v1", "changelog");
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `${version}.md`), markdown);
}

step("a newer release on the channel: the strip offers it and the dialog shows its notes, inert", async () => {
  await see(page, "Where should Wintrope run?");
  await execute("download");
  await execute("start");
  await cardSays(page, "Running");
  await see(page, "1.0.0");

  const origin = `http://127.0.0.1:${watched.address().port}`;
  publishNotes(
    "1.1.0",
    [
      "## Wintrope 1.1.0",
      "",
      "- **Faster** answers",
      "",
      `<div id="raw-notes-html" style="color: red">Raw block</div>`,
      "",
      `<script>window.__notesRan = true; fetch("${origin}/script");</script>`,
      "",
      `<img src="${origin}/html-image.png" onerror="window.__notesRan = true">`,
      "",
      `![A remote picture](${origin}/markdown-image.png)`,
      "",
      `<iframe src="${origin}/frame"></iframe>`,
      "",
    ].join("\n"),
  );
  rig.releases.publish("stable", "1.1.0", rig.images.nextRef);
  // The window gains focus: the check runs again and finds the release. A
  // check still under way from the start answers for the focus too, so the
  // window gains focus until a check that began after the publish answers.
  const strip = page.getByText("Wintrope 1.1.0 is available", { exact: true });
  await until("the update strip", async () => {
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    return strip.isVisible();
  });

  await page.getByRole("button", { name: "View update" }).click();
  const update = page.getByRole("dialog", { name: "What’s new in Wintrope 1.1.0" });
  await update.waitFor();
  await update.getByText("Review this Wintrope release, then update when you’re ready.").waitFor();
  // The Markdown is drawn.
  const notes = update.locator(".changelog");
  await notes.getByRole("heading", { name: "Wintrope 1.1.0", exact: true }).waitFor();
  assert.equal(await notes.locator("li strong").innerText(), "Faster");
  // The remote image is a link to it, not an image.
  const picture = notes.getByRole("link", { name: "A remote picture" });
  assert.equal(await picture.getAttribute("href"), `${origin}/markdown-image.png`);

  // The raw HTML is text, never elements: nothing of it ran or loaded.
  for (const selector of ["#raw-notes-html", "script", "img", "iframe", "[onerror]", "[style]"]) {
    assert.equal(await notes.locator(selector).count(), 0, `the notes made ${selector}`);
  }
  assert.equal(await page.locator("#raw-notes-html, iframe").count(), 0);
  await notes.getByText("<script>window.__notesRan = true;", { exact: false }).waitFor();
  assert.equal(await page.evaluate(() => window.__notesRan), undefined, "a script of the notes ran");
  assert.deepEqual(asked, [], "the page asked for the watched address");
  assert.deepEqual(reached, [], "a request reached the watched address");
  // The watch itself sees a request that is made.
  await fetch(`${origin}/control`);
  await until("the control request", () => reached.length > 0);
  assert.deepEqual(reached, ["/control"]);

  await update.getByRole("button", { name: "Cancel" }).click();
  await update.waitFor({ state: "hidden" });
  await see(page, "Wintrope 1.1.0 is available");
});
