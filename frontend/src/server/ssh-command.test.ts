import { describe, expect, it } from "vitest";

import { shellQuote, sshCommand } from "./ssh-command";

describe("shellQuote", () => {
  it.each([
    ["/home/ann/.ssh/wintrope_ed25519", "/home/ann/.ssh/wintrope_ed25519"],
    ["~/keys/a@b%c+d=e:f,g.h-i", "~/keys/a@b%c+d=e:f,g.h-i"],
    ["/home/ann/My Keys/id", "'/home/ann/My Keys/id'"],
    ["/home/o'brien/id", "'/home/o'\"'\"'brien/id'"],
    ["/tmp/$(reboot)", "'/tmp/$(reboot)'"],
    ["a;b", "'a;b'"],
    ["back`tick`", "'back`tick`'"],
    ["", "''"],
    ["line\nbreak", "'line\nbreak'"],
  ])("%j is %j", (word, quoted) => {
    expect(shellQuote(word)).toBe(quoted);
  });
});

describe("sshCommand", () => {
  it.each([
    [{ keyPath: "/k/id", port: "22", user: "root", address: "203.0.113.7" }, "ssh -i /k/id -- root@203.0.113.7"],
    [{ keyPath: "/k/id", port: "", user: "root", address: "host" }, "ssh -i /k/id -- root@host"],
    [{ keyPath: "/k/id", port: "2222", user: "ubuntu", address: "host" }, "ssh -i /k/id -p 2222 -- ubuntu@host"],
    [{ keyPath: "/my keys/it's", port: "22", user: "root", address: "h" }, "ssh -i '/my keys/it'\"'\"'s' -- root@h"],
    [{ keyPath: "/k/id", port: "22", user: "x; rm -rf ~", address: "h" }, "ssh -i /k/id -- 'x; rm -rf ~@h'"],
    [{ keyPath: "/k/id", port: "22", user: "root", address: "h$(id)" }, "ssh -i /k/id -- 'root@h$(id)'"],
    [{ keyPath: "/k/id", port: "22 -o ProxyCommand=x", user: "root", address: "h" }, "ssh -i /k/id -p '22 -o ProxyCommand=x' -- root@h"],
    [{ keyPath: "/k/id", port: "22", user: "-oProxyCommand=id", address: "h" }, "ssh -i /k/id -- -oProxyCommand=id@h"],
  ])("%j", (target, command) => {
    expect(sshCommand(target)).toBe(command);
  });
});
