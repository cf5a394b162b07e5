// This computer's terminal page against the real back end: a shell in the
// running stand-in's container, drawn by xterm.js in chromium. Output and
// its replay, a character split across two reads, End session, the shell
// that exits by itself, a resized window and an opening that fails. Wintrope
// is installed by the launcher's own calls first; each step builds on the
// one before.
import assert from "node:assert/strict";
import { after, before } from "node:test";

import { cardSays, docker, dockerQuiet, managedName, rpc, see, startRig, step, status, stopRig, until } from "./harness.mjs";

let rig;
let page;
// The page's own traffic: the session ids its openings answered, the
// terminal reads still in flight, and what the page's policy refused.
const openings = [];
const readsInFlight = new Set();
const refused = [];

const execute = (action, more = {}) =>
  rpc(page, "DeploymentService.Execute", [{ action, channel: "", preparedImageID: "", confirmInterruption: false, ...more }]);

before(async () => {
  rig = await startRig();
  page = rig.page;
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) refused.push(m.text());
  });
  page.on("request", (r) => {
    if (r.url().endsWith("/rpc/TerminalService.Read")) readsInFlight.add(r);
  });
  page.on("requestfinished", async (r) => {
    readsInFlight.delete(r);
    if (!r.url().endsWith("/rpc/DeploymentService.OpenTerminal")) return;
    const answer = await (await r.response())?.json();
    if (answer?.ok) openings.push(answer.result);
  });
  page.on("requestfailed", (r) => readsInFlight.delete(r));
  await execute("download");
  await execute("apply", { preparedImageID: (await status(page)).prepared.imageID });
  await cardSays(page, "Running");
});

after(async () => {
  assert.deepEqual(rig?.problems ?? [], [], "the page threw");
  assert.deepEqual(refused, [], "the page's policy refused something");
  await stopRig(rig);
});

// The steps build on each other: after a failure the rest would only wait
// out their time limits.
let broken = false;
function flow(name, body) {
  step(name, async (t) => {
    if (broken) return t.skip("an earlier step failed");
    try {
      await body(t);
    } catch (err) {
      broken = true;
      throw err;
    }
  });
}

const terminal = () => page.locator("[data-terminal-area]");
const phase = (text) => page.getByRole("status").filter({ hasText: text }).waitFor();

// The lines the emulator shows, as drawn.
async function screen() {
  const text = await terminal().locator(".xterm-rows").innerText();
  return text
    .split("\n")
    .map((line) => line.trimEnd())
    .join("\n");
}

// Waits for a line of output that matches re; the match.
async function output(re) {
  let found = null;
  await until(`output matching ${re}`, async () => {
    found = re.exec(await screen());
    return found !== null;
  });
  return found;
}

// Types a command line into the shell as the user does.
async function run(line) {
  await terminal().click();
  await page.keyboard.type(line);
  await page.keyboard.press("Enter");
}

// The shell's process id inside the container; the command line itself
// shows "pid-$$", which the pattern does not match.
async function shellPid(tag) {
  await run(`echo "${tag}-$$"`);
  return Number((await output(new RegExp(`${tag}-(\\d+)`)))[1]);
}

function alive(pid) {
  return dockerQuiet("exec", managedName, "kill", "-0", String(pid)) !== null;
}

async function openTerminal() {
  await page.getByRole("region", { name: "Tools" }).getByRole("button", { name: "Open Terminal" }).click();
  await page.getByRole("heading", { name: "Terminal" }).waitFor();
}

async function back() {
  await page.getByRole("button", { name: "Back" }).click();
  await cardSays(page, "Running");
}

let firstPid;

flow("open: a shell inside Wintrope whose output xterm.js draws", async () => {
  await openTerminal();
  await see(page, "A shell inside Wintrope on this computer. Sign in to AI tools here with the command Wintrope shows you. The session keeps running when you go back.");
  await phase("Session running");
  await page.getByRole("button", { name: "End session" }).waitFor();
  await run('echo "mark-$((6 * 7))"');
  await output(/^mark-42$/m);
  firstPid = await shellPid("first");
  assert.ok(alive(firstPid), "the shell runs in the container");
});

flow("a character split across two reads is drawn whole", async () => {
  // The shell pauses between the two halves of "€", so they arrive apart.
  await run("printf 'utf-\\342\\202'; sleep 1; printf '\\254-ok\\n'");
  await output(/^utf-€-ok$/m);
  assert.doesNotMatch(await screen(), /\uFFFD/);
});

flow("links in the output go to the browser, web addresses only", async () => {
  // Clicks the character at of the row of output that reads text; the
  // emulator splits a row into spans as it underlines a link, so the
  // character is found in the row's text.
  const clickText = async (text, at) => {
    const point = await page.evaluate(
      ({ text, at }) => {
        for (const row of document.querySelectorAll("[data-terminal-area] .xterm-rows > div")) {
          if (row.textContent.trimEnd() !== text) continue;
          const walk = document.createTreeWalker(row, NodeFilter.SHOW_TEXT);
          let n = at;
          for (let node = walk.nextNode(); node; node = walk.nextNode()) {
            if (n >= node.length) {
              n -= node.length;
              continue;
            }
            const range = document.createRange();
            range.setStart(node, n);
            range.setEnd(node, n + 1);
            const box = range.getBoundingClientRect();
            return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
          }
        }
        return null;
      },
      { text, at },
    );
    assert.ok(point, `no row of output reads ${text}`);
    await page.mouse.move(point.x, point.y);
    await page.mouse.click(point.x, point.y);
  };
  const opened = (url) => rig.host.opened().includes(url);

  await run("printf 'see https://example.com/%s\\n' plain");
  await output(/^see https:\/\/example\.com\/plain$/m);
  await until("the plain address to be opened", async () => {
    await clickText("see https://example.com/plain", 8);
    return opened("https://example.com/plain");
  });

  // Hyperlinks the output marks itself (OSC 8): a file address does nothing;
  // one that shows its own address opens at once; one that shows other text
  // names where it leads and opens only when the user says so.
  const osc = (url, label) => `printf '\\033]8;;${url}\\033\\\\${label}\\033]8;;\\033\\\\\\n'`;
  await run(osc("file:///etc/hostname", "file-link"));
  await run(osc("https://example.com/same", "https://example.com/same"));
  await run(osc("https://example.com/marked", "marked-link"));
  await output(/^marked-link$/m);
  await clickText("file-link", 2);
  await until("the marked address that shows itself to be opened", async () => {
    await clickText("https://example.com/same", 10);
    return opened("https://example.com/same");
  });
  const ask = page.locator("[role=alertdialog]").filter({ hasText: "Open this link?" });
  const asked = async () => {
    // A click only while no question is up: one on the question would
    // answer it.
    await until("the question about the marked link", async () => {
      if ((await ask.count()) === 0) {
        // The emulator finds a link under the pointer as it moves there:
        // after a question covered it, the pointer comes again.
        await page.mouse.move(0, 0);
        await clickText("marked-link", 2);
      }
      return (await ask.count()) > 0;
    });
    assert.equal(
      (await ask.getByText(/^The link reads/).innerText()).trim(),
      "The link reads “marked-link” but opens https://example.com/marked",
    );
  };
  await asked();
  assert.ok(!opened("https://example.com/marked"), "nothing opens before the answer");
  await ask.getByRole("button", { name: "Open link", exact: true }).click();
  await until("the marked address to be opened", async () => opened("https://example.com/marked"));
  assert.deepEqual(
    new Set(rig.host.opened()),
    new Set(["https://example.com/plain", "https://example.com/same", "https://example.com/marked"]),
  );
});

flow("back and open again: the earlier output is shown again and the same shell goes on", async () => {
  // Output that comes while nobody looks is kept for the next look.
  await run('sleep 1; echo "while-$((2 + 3))-away"');
  await back();
  await until("the read to be cancelled", () => readsInFlight.size === 0);
  assert.ok(alive(firstPid), "going back leaves the session running");

  await openTerminal();
  await phase("Session running");
  await output(/^while-5-away$/m);
  const shown = await screen();
  assert.match(shown, /^mark-42$/m);
  assert.match(shown, /^utf-€-ok$/m);
  // A new emulator: the replay is not drawn twice.
  assert.equal(shown.match(/^mark-42$/gm).length, 1);
  assert.equal(await shellPid("again"), firstPid);
  assert.equal(new Set(openings).size, 1, "both openings joined one session");
});

flow("resizing the window reaches the shell", async () => {
  const size = async (tag) => {
    await run(`echo "${tag}-$(stty size)"`);
    const m = await output(new RegExp(`${tag}-(\\d+) (\\d+)`));
    return { rows: Number(m[1]), columns: Number(m[2]) };
  };
  const rowsDrawn = () => terminal().locator(".xterm-rows > div").count();
  const small = await size("small");
  assert.equal(small.rows, await rowsDrawn());

  await page.setViewportSize({ width: 760, height: 820 });
  await until("the emulator to refit", async () => (await rowsDrawn()) > small.rows);
  const large = await size("large");
  assert.equal(large.rows, await rowsDrawn());
  assert.ok(large.columns > small.columns, `${large.columns} columns after ${small.columns}`);
  await page.setViewportSize({ width: 520, height: 640 });
});

flow("End session ends it in the launcher and goes back; opening again starts a new shell", async () => {
  const id = openings.at(-1);
  await page.getByRole("button", { name: "End session" }).click();
  await cardSays(page, "Running");
  await assert.rejects(rpc(page, "TerminalService.Read", [id, 0]), /the terminal session has ended/);
  await until("the shell to end in the container", () => !alive(firstPid));

  await openTerminal();
  await phase("Session running");
  const pid = await shellPid("fresh");
  assert.notEqual(pid, firstPid);
  assert.notEqual(openings.at(-1), id);
  assert.doesNotMatch(await screen(), /mark-42/);
  firstPid = pid;
});

flow("the shell exits by itself: Session ended, and Start again opens a new shell", async () => {
  await run("exit");
  await phase("Session ended");
  await see(page, "The session ended");
  await see(page, "Anything still running in it has stopped.");
  assert.equal(await page.getByRole("button", { name: "End session" }).count(), 0);

  await page.getByRole("button", { name: "Start again" }).click();
  await phase("Session running");
  const pid = await shellPid("restarted");
  assert.notEqual(pid, firstPid);
});

flow("Wintrope stopped: the session ends, and Start again shows why it cannot open", async () => {
  await execute("stop", { confirmInterruption: true });
  await phase("Session ended");
  await page.getByRole("button", { name: "Start again" }).click();
  const card = page.getByRole("alert").filter({ hasText: "Could not open the Terminal. Try again." });
  await card.waitFor();
  await card.getByRole("button", { name: "Details" }).click();
  assert.notEqual((await card.innerText()).trim(), "Could not open the Terminal. Try again.");
  await page.getByRole("button", { name: "Start again" }).waitFor();
  assert.equal(docker("container", "inspect", "--format", "{{.State.Status}}", managedName), "exited");
});
