// The providers' fakes (cloud_fakes_for_test) for the browser tests: their
// addresses, CA and tokens on their first line; they end with their
// standard input.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { request } from "node:https";

import { program } from "./local/harness.mjs";

export class CloudFakes {
  async start() {
    this.process = spawn(program("CLOUD_FAKES"), ["--ipv4", "127.0.0.1"], { stdio: ["pipe", "pipe", "inherit"] });
    this.exited = new Promise((r) => this.process.on("exit", r));
    this.info = JSON.parse(
      await new Promise((resolve, reject) => {
        let text = "";
        this.process.stdout.on("data", (d) => {
          text += d;
          const nl = text.indexOf("\n");
          if (nl >= 0) resolve(text.slice(0, nl));
        });
        this.process.on("exit", () => reject(new Error("the providers' fakes ended before they listened")));
      }),
    );
  }
  ask(method, path, body) {
    return new Promise((resolve, reject) => {
      const req = request(`${this.info.hetzner}${path}`, { method, ca: readFileSync(this.info.ca), headers: { "Content-Type": "application/json" } }, (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => resolve(text ? JSON.parse(text) : null));
      });
      req.on("error", reject);
      req.end(body ? JSON.stringify(body) : undefined);
    });
  }
  // What Hetzner put on the last created server: {user_data, login_key}.
  created() {
    return this.ask("GET", "/_test/created");
  }
  // How many servers and SSH keys the Hetzner account holds.
  held() {
    return this.ask("GET", "/_test/held");
  }
  // The next deletion of the server answers that Hetzner has no such server.
  gone(id) {
    return this.ask("POST", "/_test/gone", { id });
  }
  async stop() {
    if (!this.process || this.process.exitCode !== null) return;
    this.process.stdin.end();
    await this.exited;
  }
}
