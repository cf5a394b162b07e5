// This computer's Advanced page against the real back end and the test bed:
// opened from the footer once Wintrope runs, its technical details with the
// sizes Docker reports, the support report put on the clipboard, and the
// launcher log that follows new lines and stays put when scrolled up.
// Wintrope is installed by the launcher's own calls first.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { docker, engineTime, installAndStart, managedName, managedVolume, rpc, startRig, status, step, stopRig, until } from "./harness.mjs";

let rig;
let page;

before(async () => {
  rig = await startRig();
  page = rig.page;
  await installAndStart(page);
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  await stopRig(rig);
});

// The page's size rule, for sizes that Docker reports as text ("1.23MB",
// decimal units as its own df prints them).
function dockerBytes(text) {
  const m = /^([\d.]+)\s*([kKMGT]?B)$/.exec(text);
  assert.ok(m, `a size Docker reports: ${text}`);
  const unit = { B: 1, kB: 1e3, KB: 1e3, MB: 1e6, GB: 1e9, TB: 1e12 }[m[2]];
  return Math.round(Number(m[1]) * unit);
}
function formatSize(bytes) {
  if (bytes < 0) return "Unavailable";
  if (bytes < 1e6) return `${Math.round(bytes / 1e3)} KB`;
  if (bytes < 1e9) return `${(bytes / 1e6).toFixed(bytes < 1e7 ? 1 : 0)} MB`;
  return `${(bytes / 1e9).toFixed(2)} GB`;
}

// What Docker itself says the home volume and the installed image take.
function dockerSizes(imageID) {
  const df = JSON.parse(docker("system", "df", "--verbose", "--format", "{{json .}}"));
  const volume = df.Volumes.find((v) => v.Name === managedVolume);
  const image = df.Images.find((i) => imageID.replace(/^sha256:/, "").startsWith(i.ID.replace(/^sha256:/, "")));
  assert.ok(volume && image, "Docker lists the home volume and the image");
  return { homeVolume: formatSize(dockerBytes(volume.Size)), image: formatSize(dockerBytes(image.Size)) };
}

// The technical details' rows, term to value.
async function rows() {
  const pairs = await page.locator("dl dt").evaluateAll((dts) => dts.map((dt) => [dt.textContent, dt.nextElementSibling?.textContent]));
  return Object.fromEntries(pairs);
}

const details = () => page.getByRole("region", { name: "Technical details" });
const logBox = () => page.getByTestId("log-text");

// Where the log box is scrolled: its distance from the end, and the top.
function scroll() {
  return logBox().evaluate((el) => ({ fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight, top: el.scrollTop }));
}

// Lines the launcher writes into its log: the window's own failure reports.
async function writeLines(from, to) {
  for (let i = from; i <= to; i++) await rpc(page, "LogService.Failed", ["copy", `e2e line ${i}`]);
}
const shows = (i) =>
  until(`line ${i} in the log box`, async () => new RegExp(`failed: e2e line ${i}$`, "m").test(await logBox().textContent()));

// Scrolls the box by dy as a reader would, once the page has seen it.
function scrollBy(dy) {
  return logBox().evaluate(
    (el, dy) =>
      new Promise((resolve) => {
        el.addEventListener("scroll", resolve, { once: true });
        el.scrollTop += dy;
      }),
    dy,
  );
}

step("the footer opens Advanced with the technical details and the sizes Docker measures", async () => {
  await page.getByRole("button", { name: "Advanced", exact: true }).click();
  await page.getByRole("heading", { name: "Advanced", level: 1 }).waitFor();
  await details().getByText("Useful when asking for help. Includes recent logs and may include your username and folder paths.").waitFor();

  const s = await status(page);
  await until("the sizes", async () => (await rows())["Home volume"] !== "…");
  const shown = await rows();
  const sizes = dockerSizes(s.imageID);
  assert.deepEqual(shown, {
    "Launcher version": s.launcherVersion,
    "Docker context": s.dockerContext,
    Container: "running",
    "Data folder": shown["Data folder"],
    "Home volume": sizes.homeVolume,
    "Wintrope images": `up to ${sizes.image} · 1 version`,
    "Current image": s.imageID,
  });
  assert.match(shown["Data folder"], /^\d+ KB$/);
  assert.notEqual(s.launcherVersion, "");
});

step("Refresh details measures again: the home volume grows by what Wintrope wrote", async () => {
  docker("container", "exec", managedName, "dd", "if=/dev/zero", "of=/home/wintrope/filler", "bs=1000", "count=5000");
  await details().getByRole("button", { name: "Refresh details" }).click();
  await until("the grown home volume", async () => /^5\.\d MB$/.test((await rows())["Home volume"]));
  const s = await status(page);
  assert.equal((await rows())["Home volume"], dockerSizes(s.imageID).homeVolume);
});

step("the support report goes to the clipboard", async () => {
  const copy = details().getByRole("button", { name: "Copy support report" });
  await copy.click();
  // The report asks Docker for its diagnostics, each part under a limit.
  await details().getByRole("button", { name: "Copied" }).waitFor({ timeout: engineTime });
  await details().getByText("Details copied. Paste them into your message to support.").waitFor();
  const clipboard = await rpc(page, "Demo.Clipboard");
  assert.match(clipboard, /^Wintrope Launcher support report\n/);
});

step("the log view shows the launcher's log and follows new lines at the bottom", async () => {
  await until("the log", async () => (await logBox().textContent()).includes("launcher: started"));
  await details().getByText(`${rig.host.settings}/logs/launcher.log`, { exact: true }).waitFor();
  await writeLines(1, 40);
  await shows(40);
  const first = await scroll();
  assert.ok(first.top > 0, "the log is longer than its box");
  assert.ok(first.fromEnd <= 16, `at the end: ${JSON.stringify(first)}`);
  await writeLines(41, 60);
  await shows(60);
  const next = await scroll();
  assert.ok(next.top > first.top && next.fromEnd <= 16, `still at the end: ${JSON.stringify(next)}`);
});

step("scrolled up, the log view stays put while new lines arrive, and follows again at the end", async () => {
  await scrollBy(-300);
  const up = await scroll();
  await writeLines(61, 70);
  await shows(70);
  const after = await scroll();
  assert.equal(after.top, up.top, "the box stayed where the reader left it");
  assert.ok(after.fromEnd > up.fromEnd, "the new lines are below");

  // Back within 16 px of the end: the box follows again.
  await scrollBy(after.fromEnd - 10);
  await writeLines(71, 75);
  await shows(75);
  const followed = await scroll();
  assert.ok(followed.top > after.top && followed.fromEnd <= 16, `followed: ${JSON.stringify(followed)}`);
});

// Where a line starts, from the top of the box's visible area; null while
// the box does not hold it.
function lineTop(marker) {
  return logBox().evaluate((el, marker) => {
    const node = el.firstChild;
    const at = node?.data.indexOf(marker) ?? -1;
    if (at < 0) return null;
    const range = document.createRange();
    range.setStart(node, at);
    range.setEnd(node, at + 1);
    return range.getClientRects()[0].top - el.getBoundingClientRect().top;
  }, marker);
}

step("a log longer than the view reads: scrolled up, the lines read stay in place while its start is cut", async () => {
  // Lines of about 420 bytes: the view reads the last 64 KiB of the log.
  const long = async (from, to) => {
    for (let i = from; i <= to; i++) await rpc(page, "LogService.Failed", ["copy", `e2e long ${i} ${"x".repeat(380)}`]);
  };
  const showsLong = (i) => until(`long line ${i}`, async () => (await logBox().textContent()).includes(`e2e long ${i} `));
  await long(1, 180);
  await showsLong(180);
  const text = await logBox().textContent();
  assert.ok(text.startsWith("…\n"), "the view shows the end of a cut log");
  assert.ok(!text.includes("e2e long 1 "), "the log's start is cut");

  // The reader scrolls up to line 150 and reads it.
  await scrollBy((await lineTop("e2e long 150 ")) - 30);
  const before = await lineTop("e2e long 150 ");
  const firstBefore = (await logBox().textContent()).split("\n")[1];
  await long(181, 200);
  await showsLong(200);
  assert.notEqual((await logBox().textContent()).split("\n")[1], firstBefore, "more of the log's start was cut");
  const after = await lineTop("e2e long 150 ");
  assert.ok(Math.abs(after - before) <= 1, `line 150 stayed where it was read: ${before} then ${after}`);
});
