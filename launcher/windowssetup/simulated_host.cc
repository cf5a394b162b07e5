/*
 * Keeps a pretend Windows computer in one JSON file and carries out the setup host's operations as
 * changes to it. Operations go through Operate, which counts the call, waits out a hold, applies
 * an injected failure or else a step, and writes the machine back. Changes are a read, change and
 * write under MachineLock, while plain reads take no lock and rely on the file being replaced
 * atomically. The lock does not nest: code that holds it must not call a function that takes it
 * for the same path, or it waits for itself forever.
 */
#include "launcher/windowssetup/simulated_host.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "fmt/format.h"
#include "launcher/windowssetup/quoting.h"

namespace wl::windowssetup {
namespace {

// An exclusive lock on "<path>.lock" for one read-change-write of the
// machine; other processes wait for it.
class MachineLock {
 public:
  static base::Result<MachineLock> Take(const std::string& path) {
    // The lock sits on a file of its own, which no write of the machine replaces. Each Take opens
    // it anew, and flock treats separately opened descriptors as rivals, so threads of one process
    // exclude each other just as processes do.
    auto fd = base::OpenFile(path + ".lock", O_RDWR | O_CREAT, 0600);
    if (!fd) return base::Fail(fd.error());
    while (::flock(fd->Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return base::Fail(base::SystemError("lock " + path, errno));
    }
    return MachineLock(std::move(*fd));
  }

 private:
  explicit MachineLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;  // closing it releases the lock
};

bool KnownWsl(std::string_view wsl) {
  return wsl == kWslInstall || wsl == kWslUpdate || wsl == kWslReady || wsl == kWslReadyAfterRestart;
}

// Hours run from 8 to 23: boot 0 gives 08:00, the default machine's identity, and boot 61 gives 8
// + 1 = 09:01. After 960 boots, 16 hours of 60 minutes, the identities repeat.
std::string BootId(int boots) {
  // One minute between boots, in .NET's round-trip form.
  return fmt::format("2026-12-14T{:02}:{:02}:00.0000000Z", 8 + boots / 60 % 16, boots % 60);
}

// A field must be handled both here and in Encode: a change of the file passes through the two, so
// one missing in either would be lost at the next write. A mismatch is kept in read and surfaces
// at Err, after the fields were tried.
base::Result<SimulatedMachine> Decode(std::string_view text) {
  auto doc = base::Parse(text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("the state is no object");
  base::JsonReader read(base::CannotReadWording, base::JsonKeys::kExact);
  SimulatedMachine m;
  read.Read(*doc, "bootID", &m.boot_id);
  int64_t boots = m.boots;
  read.Read(*doc, "boots", &boots);
  m.boots = static_cast<int>(boots);
  read.Read(*doc, "supported", &m.supported);
  read.Read(*doc, "virtualization", &m.virtualization);
  read.Read(*doc, "wsl", &m.wsl);
  read.Read(*doc, "wslInstallRestarts", &m.wsl_install_restarts);
  read.Read(*doc, "dockerInstalled", &m.docker_installed);
  read.Read(*doc, "dockerOpen", &m.docker_open);
  read.Read(*doc, "desktopSocket", &m.desktop_socket);
  read.Read(*doc, "engineSocket", &m.engine_socket);
  read.Read(*doc, "resume", &m.resume);
  read.Read(*doc, "startOnLogin", &m.start_on_login);
  read.Read(*doc, "restartRequested", &m.restart_requested);
  read.Read(*doc, "failures", &m.failures);
  read.Read(*doc, "holds", &m.holds);
  // The counts are checked by hand, so that a wrong one is reported under its full name: {"calls":
  // {"Inspect": "twice"}} is blamed on calls.Inspect.
  for (const auto& [name, count] : read.Object(*doc, "calls").items()) {
    if (!count.is_number_integer()) {
      read.Mismatch(count, base::JsonKind::kInteger, "calls." + name);
      continue;
    }
    m.calls[name] = count.get<int>();
  }
  if (base::Error e = read.Err()) return base::Fail(e);
  if (!KnownWsl(m.wsl)) return base::Fail("unknown WSL state " + base::Quote(m.wsl));
  return m;
}

base::OrderedJson Encode(const SimulatedMachine& m) {
  base::OrderedJson calls = base::OrderedJson::object();
  for (const auto& [name, count] : m.calls) calls[name] = count;
  base::OrderedJson failures = base::OrderedJson::object();
  for (const auto& [name, text] : m.failures) failures[name] = text;
  return base::OrderedJson{
      {"bootID", m.boot_id},
      {"boots", m.boots},
      {"supported", m.supported},
      {"virtualization", m.virtualization},
      {"wsl", m.wsl},
      {"wslInstallRestarts", m.wsl_install_restarts},
      {"dockerInstalled", m.docker_installed},
      {"dockerOpen", m.docker_open},
      {"desktopSocket", m.desktop_socket},
      {"engineSocket", m.engine_socket},
      {"resume", m.resume},
      {"startOnLogin", m.start_on_login},
      {"restartRequested", m.restart_requested},
      {"failures", failures},
      {"holds", m.holds},
      {"calls", calls},
  };
}

}  // namespace

// The wrapping keeps the cause recognisable: Open still tells a missing file from a damaged one by
// IsNotExist.
base::Result<SimulatedMachine> ReadMachine(const std::string& path) {
  auto text = base::ReadFile(path, 1 << 20);
  if (!text) return base::Fail(base::Wrap(text.error(), "read the simulated computer " + path));
  auto machine = Decode(*text);
  if (!machine) return base::Fail(base::Wrap(machine.error(), "read the simulated computer " + path));
  return machine;
}

base::Error WriteMachine(const std::string& path, const SimulatedMachine& machine) {
  return base::WriteFileAtomic(path, base::DumpIndented(Encode(machine), 2) + "\n");
}

// The change runs with the lock held, so it must not call anything that locks the same path. It
// cannot report an error either: whatever it leaves in the machine is written.
base::Error ChangeMachine(const std::string& path, const std::function<void(SimulatedMachine&)>& change) {
  auto lock = MachineLock::Take(path);
  if (!lock) return lock.error();
  auto machine = ReadMachine(path);
  if (!machine) return machine.error();
  change(*machine);
  return WriteMachine(path, *machine);
}

base::Error PatchMachine(const std::string& path, std::string_view patch) {
  // Parsed before the lock is taken, so text that is no JSON fails without waiting for the
  // machine.
  auto changes = base::Parse(patch);
  if (!changes) return base::Wrap(changes.error(), "read the change of the simulated computer");
  auto lock = MachineLock::Take(path);
  if (!lock) return lock.error();
  auto machine = ReadMachine(path);
  if (!machine) return machine.error();
  base::Json doc = base::Json::parse(Encode(*machine).dump());
  doc.merge_patch(*changes);
  // Decoding the merged document is the validity check. A wrong kind, an unknown WSL state, or a
  // patch such as [1], which replaces the whole document, ends here before anything is written.
  auto changed = Decode(doc.dump());
  if (!changed) return base::Wrap(changed.error(), "change the simulated computer " + path);
  return WriteMachine(path, *changed);
}

base::Result<std::string> Reboot(const std::string& path) {
  std::string resume;
  // The change has no return value, so trouble with the socket link leaves through this variable.
  base::Error desktop;
  base::Error e = ChangeMachine(path, [&](SimulatedMachine& m) {
    ++m.boots;
    m.boot_id = BootId(m.boots);
    if (m.wsl == kWslReadyAfterRestart) m.wsl = std::string(kWslReady);
    // Docker Desktop ends with the computer, and its engine goes with it.
    m.docker_open = false;
    if (!m.desktop_socket.empty() && ::unlink(m.desktop_socket.c_str()) != 0 && errno != ENOENT) {
      desktop = base::SystemError("remove " + m.desktop_socket, errno);
      return;
    }
    m.restart_requested = false;
    // Windows removes a run-once entry as it runs it.
    resume = std::exchange(m.resume, std::string());
    // The user signs in: the start-at-sign-in entry starts Docker Desktop.
    if (!m.start_on_login.empty() && m.docker_installed) {
      // The old link was removed above, so the name is free. A machine with no recorded socket
      // only gets the flag.
      if (!m.desktop_socket.empty() && ::symlink(m.engine_socket.c_str(), m.desktop_socket.c_str()) != 0) {
        desktop = base::SystemError("link " + m.desktop_socket, errno);
        return;
      }
      m.docker_open = true;
    }
  });
  if (e) return base::Fail(e);
  if (desktop) return base::Fail(base::Wrap(desktop, "restart the simulated computer"));
  return resume;
}

base::Result<std::unique_ptr<SimulatedHost>> SimulatedHost::Open(std::string path, SimulatedHostOptions options) {
  // The lock covers both the look and the first write, so of two launchers starting at once, one
  // cannot overwrite with a fresh machine what the other has already changed.
  auto lock = MachineLock::Take(path);
  if (!lock) return base::Fail(lock.error());
  auto machine = ReadMachine(path);
  if (!machine && base::IsNotExist(machine.error())) {
    if (base::Error e = WriteMachine(path, SimulatedMachine{})) return base::Fail(e);
  } else if (!machine) {
    return base::Fail(machine.error());
  }
  return std::unique_ptr<SimulatedHost>(new SimulatedHost(std::move(path), std::move(options)));
}

// Looks without the lock, for with it held the release, itself a locked change, could not be
// written. With a null ctx only the release or a failed read ends the wait.
base::Error SimulatedHost::Hold(std::string_view operation, const base::Context* ctx) {
  for (;;) {
    auto machine = ReadMachine(path_);
    if (!machine) return machine.error();
    if (std::find(machine->holds.begin(), machine->holds.end(), operation) == machine->holds.end()) {
      return base::Error();
    }
    // The test's release is a write of the file from another process; a
    // short look again is all the waiting there is. The caller's end wakes it.
    if (ctx) {
      if (base::Error e = ctx->SleepFor(std::chrono::milliseconds(20))) return e;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

// Works in two locked sections with the wait between them, so others can change the machine during
// a hold. A held call is counted and written at once, which lets a test see that it was entered.
// The second section starts from a fresh read, because the first copy may be out of date by then.
base::Error SimulatedHost::Operate(std::string_view operation,
                                   const std::function<base::Error(SimulatedMachine&)>& step,
                                   const base::Context* ctx) {
  bool held = false;
  {
    auto lock = MachineLock::Take(path_);
    if (!lock) return lock.error();
    auto machine = ReadMachine(path_);
    if (!machine) return machine.error();
    ++machine->calls[std::string(operation)];
    held = std::find(machine->holds.begin(), machine->holds.end(), operation) != machine->holds.end();
    // Without a hold this first copy is dropped unwritten and the count is made below instead, so
    // a call counts once either way.
    if (held) {
      if (base::Error e = WriteMachine(path_, *machine)) return e;
    }
  }
  if (held) {
    if (base::Error e = Hold(operation, ctx)) return e;
  }
  auto lock = MachineLock::Take(path_);
  if (!lock) return lock.error();
  auto machine = ReadMachine(path_);
  if (!machine) return machine.error();
  if (!held) ++machine->calls[std::string(operation)];
  base::Error result;
  // A failure entry wins over the step, which then does not run, so only the count changes.
  if (auto f = machine->failures.find(std::string(operation)); f != machine->failures.end()) {
    result = base::New(f->second);
  } else if (step) {
    result = step(*machine);
  }
  // Also written when the step failed, so that failed runs count. A write error takes the place of
  // the step's own result.
  if (base::Error e = WriteMachine(path_, *machine)) return e;
  return result;
}

Inspection SimulatedHost::Inspect(const base::Context& ctx) {
  Inspection out;
  std::optional<SimulatedMachine> seen;
  out.error = Operate(kOpInspect, [&](SimulatedMachine& m) {
    // The step only copies the machine; when Operate succeeds the step has run, so seen is set
    // below.
    seen = m;
    return base::Error();
  }, &ctx);
  if (out.error) {
    // An injected failure stands for a failed WSL probe: what the
    // requirements script reported is known.
    auto m = ReadMachine(path_);
    // Without a failure entry, as when the context ended a hold, info stays empty.
    if (m && m->failures.contains(std::string(kOpInspect)) && !m->boot_id.empty()) {
      out.info = {m->boot_id, m->supported, m->virtualization, false, ""};
    }
    return out;
  }
  if (seen->boot_id.empty()) {
    out.error = base::New("Windows did not report when it started");
    return out;
  }
  out.info = {seen->boot_id, seen->supported, seen->virtualization, false, ""};
  // Without these two, WSL and Docker are not reported: wsl stays "" and docker_installed false.
  if (!seen->supported || !seen->virtualization) return out;
  // Until the restart, Windows still reports WSL as missing.
  out.info.wsl = seen->wsl == kWslReadyAfterRestart ? std::string(kWslInstall) : seen->wsl;
  out.info.docker_installed = seen->docker_installed;
  return out;
}

base::Error SimulatedHost::InstallDocker(const base::Context& ctx, const Progress& progress) {
  bool installed = false;
  if (base::Error e = Operate(kOpInstallDocker, [&](SimulatedMachine& m) {
        installed = m.docker_installed;
        return base::Error();
      }, &ctx)) {
    return e;
  }
  // Repeating the step is a success, without progress texts or a second run of the hook.
  if (installed) return base::Error();
  if (progress) progress("Checking Docker download…");
  if (progress) progress("Installing Docker…");
  // The hook may take its time: the machine's lock is not held.
  if (options_.install_docker) {
    if (base::Error e = options_.install_docker(ctx)) return e;
  }
  return ChangeMachine(path_, [](SimulatedMachine& m) { m.docker_installed = true; });
}

base::Result<bool> SimulatedHost::InstallWSL(const base::Context& ctx, bool update) {
  bool restart = false;
  base::Error e = Operate(kOpInstallWSL, [&](SimulatedMachine& m) {
    // The work is done but the restart is still owed, so asking again answers true and changes
    // nothing.
    if (m.wsl == kWslReadyAfterRestart) {
      restart = true;
      return base::Error();
    }
    // An update of a WSL that is not there fails as wsl.exe --update does;
    // an install over an old one leaves it old.
    if (update && m.wsl == kWslInstall) return base::New("Windows support installation failed (exit 1).");
    // Past this line the state is either install without the flag or update with it, and both
    // finish the same way.
    if (m.wsl == kWslReady || (!update && m.wsl == kWslUpdate)) return base::Error();
    restart = m.wsl_install_restarts;
    m.wsl = std::string(restart ? kWslReadyAfterRestart : kWslReady);
    return base::Error();
  }, &ctx);
  if (e) return base::Fail(e);
  return restart;
}

base::Error SimulatedHost::OpenDocker(const base::Context& ctx) {
  if (base::Error e = Operate(kOpOpenDocker, [](SimulatedMachine& m) {
        return m.docker_installed ? base::Error() : base::New("Docker could not be found; continue setup to install it");
      }, &ctx)) {
    return e;
  }
  if (options_.open_docker) {
    if (base::Error e = options_.open_docker(ctx)) return e;
  }
  // Recording the sockets lets Reboot, which does not see the options, remove and remake the link.
  // Without a desktop socket the recorded values stay as they are.
  return ChangeMachine(path_, [&](SimulatedMachine& m) {
    m.docker_open = true;
    if (!options_.desktop_socket.empty()) {
      m.desktop_socket = options_.desktop_socket;
      m.engine_socket = options_.engine_socket;
    }
  });
}

base::Error SimulatedHost::Restart(const base::Context& ctx) {
  return Operate(kOpRestart, [](SimulatedMachine& m) {
    m.restart_requested = true;
    return base::Error();
  }, &ctx);
}

base::Error SimulatedHost::SetResume(bool on) {
  return Operate(kOpSetResume, [&](SimulatedMachine& m) {
    if (!on) {
      m.resume.clear();
      return base::Error();
    }
    // Built before the entry is touched, so an error here leaves the earlier one in place.
    auto command = ResumeCommand(options_.program);
    if (!command) return command.error();
    m.resume = *command;
    return base::Error();
  });
}

base::Error SimulatedHost::SetStartOnLogin(bool on) {
  return Operate(kOpSetStartOnLogin, [&](SimulatedMachine& m) {
    if (on && !m.docker_installed) return base::New("Docker could not be found for automatic startup");
    m.start_on_login = on ? WindowsArgEscape(options_.docker_program) : std::string();
    return base::Error();
  });
}

}  // namespace wl::windowssetup
