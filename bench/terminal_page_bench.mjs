// Output of a container terminal until the page has drawn it: a shell in
// the running stand-in's container, opened through the terminal page of the
// test host in chromium (DeploymentService.OpenTerminal, the session
// registry, TerminalService.Read, xterm.js), cats a file of printable lines;
// the clock runs from the command's Enter until xterm.js has drawn the line
// after the file. The peer, in the same rounds: the raw pty read loop
// (terminal_raw_loop: forkpty, 64 KiB reads) of the same command in a shell
// of the same container through docker exec -it, until it has read that line.
//
// Checked every round, on both sides: the bytes between the begin and the
// end line are the file as the container's terminal hands it over (line
// feeds as CR LF), by count and SHA-256; for the page, the reads' offsets
// follow on from each other, so no byte was skipped on the way.
//
// Printed: each side's mean milliseconds, when the end line reached the page
// (arrived_ms: the rest of page_ms is drawing), the page's throughput as a
// share of the raw loop's (throughput_ratio = raw_ms / page_ms), and the CPU
// per MiB of the test host (the launcher's process) and of the browser
// against the raw loop's own.
// It exits non-zero when a check fails.
//
// Needs the test bed (scripts/testbed) and the built interface; run it by
// hand, it takes the engine lock of the real-engine tests:
//   ninja -C build/default terminal_page_bench
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";

import { cardSays, docker, managedName, rpc, startRig, status, stopRig, until } from "../frontend/e2e/local/harness.mjs";

const kMiB = Number(process.env.TERMINAL_BENCH_MIB ?? 4);
const kRounds = Number(process.env.TERMINAL_BENCH_ROUNDS ?? 3);
const payloadPath = "/tmp/wlb";

function program(name) {
  const path = process.env[name];
  assert.ok(path, `${name} must name the program`);
  return path;
}

// Lines of 79 printable characters that change from line to line.
function payload(bytes) {
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let line = "";
    for (let j = 0; j < 79; j++) line += String.fromCharCode(33 + ((i * 31 + j * 7) % 90));
    lines.push(line);
    size += 80;
  }
  return Buffer.from(lines.join("\n") + "\n");
}

const sha256 = (buf) => createHash("sha256").update(buf).digest("hex");

// The CPU seconds the process has used so far, its own (children not).
function cpuSeconds(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// The CPU seconds of the browser by kind of process (renderer, gpu-process,
// utility, browser…): every chromium process below this one.
function browserCpuSeconds() {
  const procs = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const comm = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const kind = /--type=([a-z-]+)/.exec(readFileSync(`/proc/${name}/cmdline`, "latin1"))?.[1] ?? "browser";
      procs.set(Number(name), { comm, kind, ppid: Number(fields[1]), cpu: (Number(fields[11]) + Number(fields[12])) / 100 });
    } catch {
      // Gone while we looked.
    }
  }
  const below = (pid) => {
    for (let p = procs.get(pid); p; p = procs.get(p.ppid)) if (p.ppid === process.pid) return true;
    return false;
  };
  const kinds = {};
  for (const [pid, p] of procs) {
    if (p.comm.startsWith("chrom") && below(pid)) kinds[p.kind] = (kinds[p.kind] ?? 0) + p.cpu;
  }
  return kinds;
}

const minus = (a, b) => Object.fromEntries(Object.entries(a).map(([k, v]) => [k, v - (b[k] ?? 0)]));

// The bytes between the begin line and the end line of a round's output.
function between(output, nonce) {
  const begin = Buffer.from(`BEGIN-${nonce}\r\n`);
  const end = Buffer.from(`\r\nEND-${nonce}\r\n`);
  const first = output.indexOf(begin);
  const last = output.lastIndexOf(end);
  assert.ok(first >= 0 && last >= first, `the output did not hold both marker lines (${output.length} bytes)`);
  return output.subarray(first + begin.length, last + 2);
}

// Types what prints the begin line, the file and the end line; the typed line
// itself shows the markers' first letters as octal escapes, so only the
// output holds them.
const command = (nonce) => `printf '\\102EGIN-${nonce}\\n'; cat ${payloadPath}; printf '\\105ND-${nonce}\\n'`;

async function main() {
  const file = payload(kMiB << 20);
  const expected = sha256(Buffer.from(file.toString("latin1").replaceAll("\n", "\r\n"), "latin1"));
  const expectedBytes = file.length + file.toString("latin1").split("\n").length - 1;

  const rig = await startRig();
  const page = rig.page;
  const results = { page: [], raw: [] };
  try {
    const execute = (action, more = {}) =>
      rpc(page, "DeploymentService.Execute", [{ action, channel: "", preparedImageID: "", confirmInterruption: false, ...more }]);
    await execute("download");
    await execute("apply", { preparedImageID: (await status(page)).prepared.imageID });
    await cardSays(page, "Running");
    const local = join(rig.dir, "payload");
    writeFileSync(local, file);
    docker("cp", local, `${managedName}:${payloadPath}`);

    // Every answer of the page's terminal reads, with the offset it asked from.
    let reads = [];
    page.on("requestfinished", (r) => {
      if (!r.url().endsWith("/rpc/TerminalService.Read")) return;
      const offset = JSON.parse(r.postData())[1];
      const finished = performance.timeOrigin + performance.now();
      const answered = r.response().then(async (resp) => {
        const answer = await resp.json();
        assert.ok(answer.ok, `a terminal read failed: ${answer.message}`);
        const data = answer.result.data ? Buffer.from(answer.result.data, "base64") : Buffer.alloc(0);
        return { offset, next: answer.result.next, data, finished };
      });
      // Reads still answering when the browser closes are of no round.
      answered.catch(() => {});
      reads.push(answered);
    });

    // Wide enough that a typed command stays on one row.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.getByRole("region", { name: "Tools" }).getByRole("button", { name: "Open Terminal" }).click();
    await page.getByRole("status").filter({ hasText: "Session running" }).waitFor();
    const terminal = page.locator("[data-terminal-area]");
    const type = async (line) => {
      await terminal.click();
      await page.keyboard.type(line);
    };
    await type("printf '\\122EADY-page\\n'");
    await page.keyboard.press("Enter");
    await until("the shell to answer", async () => /^READY-page\s*$/m.test(await terminal.locator(".xterm-rows").innerText()));

    for (let round = 0; round < kRounds; round++) {
      // The page.
      let nonce = randomBytes(6).toString("hex");
      // Typed first; the clock starts at its Enter.
      await type(command(nonce));
      await page.evaluate((marker) => {
        const rows = document.querySelector("[data-terminal-area] .xterm-rows");
        window.__drawn = new Promise((resolve) => {
          const seen = new MutationObserver(() => {
            if (!rows.textContent.includes(marker)) return;
            seen.disconnect();
            resolve(performance.timeOrigin + performance.now());
          });
          seen.observe(rows, { childList: true, subtree: true, characterData: true });
        });
      }, `END-${nonce}`);
      reads = [];
      const host0 = cpuSeconds(rig.host.process.pid);
      const browser0 = browserCpuSeconds();
      const t0 = performance.timeOrigin + performance.now();
      await page.keyboard.press("Enter");
      const drawn = await page.evaluate(() => window.__drawn);
      const hostCpu = cpuSeconds(rig.host.process.pid) - host0;
      const browserCpu = minus(browserCpuSeconds(), browser0);
      // The read that answered the end line has finished by now, or soon.
      let answers = [];
      await until("the reads to be answered", async () => {
        answers = await Promise.all(reads);
        return answers.some((a) => a.data.includes(`END-${nonce}`));
      });
      answers.sort((a, b) => a.offset - b.offset);
      for (let i = 1; i < answers.length; i++) {
        assert.equal(answers[i].offset, answers[i - 1].next, `the page skipped bytes at ${answers[i - 1].next}`);
      }
      const got = between(Buffer.concat(answers.map((a) => a.data)), nonce);
      assert.equal(got.length, expectedBytes, "the page received a different count of bytes");
      assert.equal(sha256(got), expected, "the page received different bytes");
      // When the page had the end line: its read's answer, as this process saw it finish.
      const arrived = answers.find((a) => a.data.includes(`END-${nonce}`)).finished;
      results.page.push({ ms: drawn - t0, arrivedMs: arrived - t0, cpuMs: hostCpu * 1000, browser: browserCpu });

      // The raw pty loop of the same command.
      nonce = randomBytes(6).toString("hex");
      const out = execFileSync(
        program("TERMINAL_RAW_LOOP"),
        ["printf '\\122EADY-raw\\n'", "READY-raw", command(nonce), `BEGIN-${nonce}`, `END-${nonce}`,
         "docker", "exec", "-it", managedName, "/bin/bash", "-il"],
        { encoding: "utf8", stdio: ["ignore", "pipe", "inherit"] },
      );
      const raw = JSON.parse(out);
      assert.equal(raw.bytes, expectedBytes, "the raw loop received a different count of bytes");
      assert.equal(raw.sha256, expected, "the raw loop received different bytes");
      results.raw.push({ ms: raw.ms, cpuMs: raw.cpu_ms });
      console.log(
        `round ${round + 1}: page ${(drawn - t0).toFixed(1)} ms (the end line in the page after ${(arrived - t0).toFixed(1)} ms), ` +
          `raw loop ${raw.ms.toFixed(1)} ms`,
      );
    }
  } catch (err) {
    const shown = await page.locator("[data-terminal-area] .xterm-rows").innerText().catch((e) => `(unreadable: ${e.message})`);
    err.message += `\n--- the terminal showed:\n${shown}`;
    throw err;
  } finally {
    await stopRig(rig);
  }
  const mean = (xs, f) => xs.reduce((s, x) => s + f(x), 0) / xs.length;
  const mib = expectedBytes / (1 << 20);
  const pageMs = mean(results.page, (r) => r.ms);
  const rawMs = mean(results.raw, (r) => r.ms);
  console.log(
    JSON.stringify({
      mib: Number(mib.toFixed(3)),
      rounds: kRounds,
      page_ms: Number(pageMs.toFixed(1)),
      arrived_ms: Number(mean(results.page, (r) => r.arrivedMs).toFixed(1)),
      raw_ms: Number(rawMs.toFixed(1)),
      throughput_ratio: Number((rawMs / pageMs).toFixed(3)),
      host_cpu_ms_per_mib: Number((mean(results.page, (r) => r.cpuMs) / mib).toFixed(2)),
      raw_cpu_ms_per_mib: Number((mean(results.raw, (r) => r.cpuMs) / mib).toFixed(2)),
      browser_cpu_ms_per_mib: Object.fromEntries(
        Object.keys(results.page[0].browser).map((k) => [k, Number(((mean(results.page, (r) => r.browser[k] ?? 0) * 1000) / mib).toFixed(2))]),
      ),
      every_byte_arrived: true,
    }),
  );
}

await main();
