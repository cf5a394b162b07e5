/*
 * Opens interactive shells on a remote server over SSH, inside the container or on the host
 * itself. Manager::Terminal copies the saved details under its lock, reuses the open connection or
 * dials a private one, and starts the shell. For a container shell without root, the sudo password
 * is written only after a marker shows that the remote side is ready for it. The result is wrapped
 * in layers, each passing calls inward: HandedOverShell innermost, then EndingContainerShell, then
 * OwnedShell. Closing the outermost one therefore ends the shell, then the container's leftover
 * processes, then the private connection.
 */
#include "launcher/remotedeployment/terminal.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "common/formerrors/formerrors.h"
#include "launcher/remotedeployment/diagnostics.h"
#include "launcher/remotedeployment/manager.h"
#include "launcher/remotedeployment/root_runner.h"
#include "launcher/remotedeployment/ssh_keys.h"
#include "launcher/terminalsession/container_end.h"

namespace wl::remotedeployment {
namespace {

using terminalsession::IoResult;
using terminalsession::Process;

// The time to open a terminal, from the dial to the password's hand-over.
constexpr std::chrono::seconds kOpenLimit{30};
// Ending what a container terminal started, once it closes.
constexpr std::chrono::seconds kEndLimit{10};
// The most output a shell may print before the hand-off's marker.
constexpr size_t kBeforeMarkerLimit = 65536;

// The trailing space lets the command follow directly, in both forms that ContainerShellCommand
// builds.
constexpr std::string_view kPathPrefix = "PATH=/usr/sbin:/usr/bin:/sbin:/bin ";

// A shell whose first reads give the output that came after the hand-off's
// marker, before the shell's own.
class HandedOverShell final : public Process {
 public:
  HandedOverShell(std::unique_ptr<Process> shell, std::string pending)
      : shell_(std::move(shell)), pending_(std::move(pending)) {}

  base::Error Close() override { return shell_->Close(); }
  IoResult Read(std::span<char> buffer) override {
    // Only the registry's one reader task reads, so pending_ needs no lock.
    if (pending_.empty() || buffer.empty()) return shell_->Read(buffer);
    // With 10 bytes pending and a buffer of 4, three reads return 4, 4 and 2 bytes, and the fourth
    // goes to the shell. One read never mixes both sources.
    const size_t n = std::min(buffer.size(), pending_.size());
    std::copy_n(pending_.begin(), n, buffer.begin());
    pending_.erase(0, n);
    return {n, {}};
  }
  base::Error Resize(int columns, int rows) override { return shell_->Resize(columns, rows); }
  IoResult Write(std::string_view bytes) override { return shell_->Write(bytes); }

 private:
  std::unique_ptr<Process> shell_;
  std::string pending_;
};

// A container terminal whose Close also ends, over SSH, what it started in
// the container (or, as the last one open there, what any terminal did).
// The connection stays open until this is closed: the tunnel's, kept here,
// or the private one of the OwnedShell around this.
class EndingContainerShell final : public Process {
 public:
  // What Close needs after the opening call has returned. When kept is set, connection points into
  // it; when it is empty, the OwnedShell outside owns the connection and must outlive this shell's
  // Close.
  struct End {
    std::shared_ptr<Connection> kept;  // the tunnel's connection, or none
    Connection* connection;
    std::string sudo_password;
    std::shared_ptr<terminalsession::OpenTerminals> open;
    std::string marker;
    std::function<void(std::string_view)> log;  // a failure, redacted
  };
  EndingContainerShell(std::unique_ptr<Process> shell, End end) : shell_(std::move(shell)), end_(std::move(end)) {}
  // A shell dropped without Close still gets its processes ended; after an explicit Close this
  // does nothing.
  ~EndingContainerShell() override { (void)Close(); }

  base::Error Close() override {
    // Held through the whole clean-up, so a second caller waits up to the end of the first one's
    // work and then returns without error.
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    base::Error err = shell_->Close();
    // True when no other terminal is left, which widens the end command from this marker to every
    // marker.
    const bool all = end_.open->Remove(end_.marker);
    // A lambda, so that an early return on failure still reaches EndedAll and the log below.
    base::Error ended = [&]() -> base::Error {
      // Built on the background context because the one that opened the terminal may have ended
      // long ago. The limit covers both getting root and running the command.
      base::ScopedContext limit = base::WithTimeout(base::Context::Background(), kEndLimit);
      base::Result<RootRunner> root = RootRun(limit.ctx(), *end_.connection, end_.sudo_password);
      if (!root) return root.error();
      base::Result<std::string> out =
          root->Run(EndContainerTerminalCommand(all ? std::nullopt : std::optional(end_.marker)));
      return out ? base::Error() : out.error();
    }();
    // Runs even when the command failed, since an opening terminal may be waiting in Add for it.
    if (all) end_.open->EndedAll();
    // A failed clean-up is only logged; the caller gets the error of closing the shell itself.
    if (ended) end_.log(ended.Text());
    return err;
  }
  IoResult Read(std::span<char> buffer) override { return shell_->Read(buffer); }
  base::Error Resize(int columns, int rows) override { return shell_->Resize(columns, rows); }
  IoResult Write(std::string_view bytes) override { return shell_->Write(bytes); }

 private:
  std::unique_ptr<Process> shell_;
  End end_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// A shell on a connection dialled for it alone: closing it also closes the
// connection.
class OwnedShell final : public Process {
 public:
  OwnedShell(std::unique_ptr<Process> shell, std::unique_ptr<Connection> connection)
      : shell_(std::move(shell)), connection_(std::move(connection)) {}
  // Closing here matters for order: members are destroyed in reverse, so connection_ would go
  // before shell_, whose own Close may still need to run a command over it.
  ~OwnedShell() override { (void)Close(); }

  base::Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    // The shell goes first, because an EndingContainerShell inside sends its end command over this
    // connection.
    base::Error err = shell_->Close();
    (void)connection_->Close();
    return err;
  }
  IoResult Read(std::span<char> buffer) override { return shell_->Read(buffer); }
  base::Error Resize(int columns, int rows) override { return shell_->Resize(columns, rows); }
  IoResult Write(std::string_view bytes) override { return shell_->Write(bytes); }

 private:
  std::unique_ptr<Process> shell_;
  std::unique_ptr<Connection> connection_;
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
};

// Reads and drops the shell's output up to the end of the marker's line;
// what came after it is returned. The context's end closes the shell.
base::Result<std::string> AwaitMarker(const base::Context& ctx, Process& shell) {
  // Everything read so far is kept, so a marker split across two reads is still found.
  std::string seen;
  // A read may block for as long as the shell is silent; closing the shell from the context's end
  // is what gets it to return.
  base::DoneRegistration cut = ctx.OnDone([&shell] { (void)shell.Close(); });
  std::array<char, 4096> buffer;
  for (;;) {
    if (size_t at = seen.find(kHandOffMarker); at != std::string::npos) {
      // The marker alone is not enough: until its line break arrives the loop reads on. For
      // "hello\n", the marker, "\r\n" and "abc", the result is "abc".
      if (size_t end = seen.find('\n', at + kHandOffMarker.size()); end != std::string::npos) {
        // Once the registration is dropped, a later end of the context no longer closes a shell
        // handed to the caller. The check after it catches an end that came first and may already
        // have closed it.
        cut.Reset();
        if (ctx.Done()) return base::Fail(ctx.Err());
        return seen.substr(end + 1);
      }
    }
    // Checked after the search, so a marker already received wins over the limit. The last read
    // can carry seen past the limit by at most one buffer.
    if (seen.size() > kBeforeMarkerLimit) return base::Fail("the shell printed too much before taking the sudo password");
    IoResult got = shell.Read(buffer);
    seen.append(buffer.data(), got.count);
    // A read can bring bytes together with an error. Those bytes are searched first, and the error
    // counts only once a read brings nothing.
    if (got.err && got.count == 0) {
      if (ctx.Done()) return base::Fail(ctx.Err());
      return base::Fail("the shell ended before it took the sudo password");
    }
  }
}

}  // namespace

// Builds one shell command line from separate arguments. An empty marker adds no entry, and the
// shell then carries nothing for the end command to find it by.
std::string ContainerShell(std::string_view marker) {
  static constexpr std::array<std::string_view, 26> kArguments = {
      "docker",
      "exec",
      "-it",
      "--user",
      "1000:1000",
      "--workdir",
      "/home/wintrope",
      "--env",
      "HOME=/home/wintrope",
      "--env",
      "USER=wintrope",
      "--env",
      "LOGNAME=wintrope",
      "--env",
      "SHELL=/bin/bash",
      "--env",
      "TERM=xterm-256color",
      "--env",
      R"(PROMPT_COMMAND=PS1='\[\e[1;32m\]wintrope\[\e[0m\] \[\e[1;34m\]\w\[\e[0m\] \$ ')",
      "--env",
      "WINTROPE_HOME=/home/wintrope/.wintrope",
      "--env",
      "WINTROPE_CONTAINER=1",
      "--env",
      "NPM_CONFIG_PREFIX=/home/wintrope/.local",
      "wintrope-launcher-remote",
  };
  std::string out;
  // The container's name is held back, since docker exec takes its options before the name and
  // whatever follows as the command.
  std::vector<std::string> arguments(kArguments.begin(), kArguments.end() - 1);
  // The marker's entry comes last of the environment, before the container.
  if (!marker.empty()) {
    arguments.emplace_back("--env");
    arguments.push_back(terminalsession::EndTerminalEntry(std::string(marker)));
  }
  arguments.emplace_back(kArguments.back());
  arguments.insert(arguments.end(), {"/bin/bash", "-il"});
  for (const std::string& a : arguments) {
    if (!out.empty()) out += ' ';
    // Each argument is quoted by itself because the remote shell parses the line; the prompt entry
    // has spaces, quotes, backslashes and dollar signs that must arrive unchanged.
    out += ShellQuote(a);
  }
  return out;
}

// As root, exec replaces the login shell with docker. Otherwise echo is turned off before the
// marker is printed, so a password sent after the marker does not show up in the terminal's
// output.
std::string ContainerShellCommand(bool root, std::string_view marker) {
  if (root) return std::string(kPathPrefix) + "exec " + ContainerShell(marker);
  return std::string(kPathPrefix) + "stty -echo; echo " + std::string(kHandOffMarker) + "; " +
         std::string(kSudoHandOff) + ContainerShell(marker);
}

// No marker means the entry that covers every terminal. Bash takes the word after the script as
// $0, so "bash" fills that place and the entry arrives as $1. The command has no sudo of its own;
// EndingContainerShell runs it through a RootRunner.
std::string EndContainerTerminalCommand(const std::optional<std::string>& marker) {
  std::string out = "docker exec --user 1000:1000 wintrope-launcher-remote /bin/bash -c ";
  out += ShellQuote(terminalsession::EndTerminalScript());
  out += " bash " + ShellQuote(terminalsession::EndTerminalEntry(marker));
  return out;
}

// The caller keeps ownership of the connection, which must stay open as long as the returned
// shell. On failure a shell already started is closed here.
base::Result<std::unique_ptr<Process>> OpenContainerShell(const base::Context& ctx, Connection& connection,
                                                          ShellConnection& shells, int columns, int rows,
                                                          const Request& request, std::string_view marker) {
  base::Result<std::string> id = connection.Run(ctx, "id -u", "");
  if (!id) return base::Fail(id.error());
  // The command prints a line, so "0\n" has to be trimmed before it equals "0".
  const bool root = base::TrimSpace(*id) == "0";
  // A line break would end the password early and hand the rest to the shell.
  if (!root && request.sudo_password.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(formerrors::ForField("sudoPassword", "The sudo password must not contain a line break."));
  }
  base::Result<std::unique_ptr<Process>> shell =
      shells.Shell(ctx, ContainerShellCommand(root, marker), columns, rows, root);
  // Root needs no password, so its shell is returned as it is, with no marker to wait for.
  if (!shell || root) return shell;
  std::unique_ptr<Process> opened = std::move(*shell);
  // Must come before the write: until the marker arrives, echo may still be on and the password
  // could appear on screen.
  base::Result<std::string> after = AwaitMarker(ctx, *opened);
  if (!after) {
    (void)opened->Close();
    return base::Fail(after.error());
  }
  const std::string line = request.sudo_password + "\n";
  if (IoResult wrote = opened->Write(line); wrote.err) {
    (void)opened->Close();
    return base::Fail(wrote.err);
  }
  // Output that arrived in the same read as the marker has already left the shell, so it is put
  // back in front for the first reader.
  return std::unique_ptr<Process>(std::make_unique<HandedOverShell>(std::move(opened), std::move(*after)));
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::Terminal(const base::Context& ctx,
                                                                          std::string_view id, int columns,
                                                                          int rows) {
  return Terminal(ctx, id, columns, rows, true);
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::HostTerminal(const base::Context& ctx,
                                                                              std::string_view id, int columns,
                                                                              int rows) {
  // The host's shell does not depend on the container, so this path skips the check that setup was
  // completed.
  return Terminal(ctx, id, columns, rows, false);
}

base::Result<std::unique_ptr<terminalsession::Process>> Manager::Terminal(const base::Context& ctx,
                                                                          std::string_view id, int columns, int rows,
                                                                          bool container) {
  // Copied out under the lock, so that mu_ is not held during the dial and the opening, which can
  // take many seconds.
  std::optional<SavedConnection> saved;
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (const SavedConnection* found = saved_.Find(id)) saved = *found;
    if (auto it = setups_.find(id); it != setups_.end()) installed = it->second.installed;
    // The secrets held in memory, as every dial of this server uses them.
    if (auto it = deployments_.find(id); saved && it != deployments_.end()) {
      // Lock order is mu_ first, then the record's mu.
      std::lock_guard record_lock(it->second->mu);
      saved->request = it->second->request;
    }
  }
  if (!saved) return base::Fail(formerrors::FormWide("Enter your server's connection details again."));
  if (container && !installed) {
    return base::Fail(formerrors::FormWide("Set up Wintrope on your server before opening its Terminal."));
  }
  base::Result<Request> valid = DialRequest(saved->request);
  // Runs before any network traffic and joins the problems found, so the user sees them together.
  // *valid is read only past this point.
  if (base::Error err = Together({SignInReady(*saved, CheckPrivateKey), valid ? base::Error() : valid.error()})) {
    return base::Fail(err);
  }
  const Request& request = *valid;

  // Limits the opening only; the shell that is returned may run for longer.
  base::ScopedContext limit = base::WithTimeout(ctx, kOpenLimit);
  // Exactly one of shared and own holds the connection from here on. Error paths close own alone,
  // because others may be using the shared one.
  std::shared_ptr<Connection> shared = OpenConnection(id);
  std::unique_ptr<Connection> own;
  Connection* connection = shared.get();
  if (connection == nullptr) {
    base::Result<std::unique_ptr<Connection>> dialed = TrustedConnection(limit.ctx(), id, request);
    if (!dialed && base::Is(dialed.error(), base::DeadlineExceeded())) {
      return base::Fail(base::WithText(dialed.error(), ActionFailure(dialed.error(), request) + " to open the terminal"));
    }
    if (!dialed) return base::Fail(ConnectionFailed(id, dialed.error(), request));
    if (!*dialed) return base::Fail("SSH dial gave no connection");
    own = std::move(*dialed);
    connection = own.get();
  }
  auto* shells = dynamic_cast<ShellConnection*>(connection);
  if (shells == nullptr) {
    if (own) (void)own->Close();
    return base::Fail("SSH connection does not support terminals");
  }
  std::string marker;
  std::shared_ptr<terminalsession::OpenTerminals> open;
  if (container) {
    base::Result<std::string> drawn = base::RandomBase32(26);
    if (!drawn) {
      if (own) (void)own->Close();
      return base::Fail(drawn.error());
    }
    marker = std::move(*drawn);
    {
      // All container terminals of one server share a single OpenTerminals, which is how the last
      // to close is recognised. Only the lookup is under mu_; Add comes after the block because it
      // may wait, and would otherwise hold up everything else that needs the manager's lock.
      std::lock_guard lock(mu_);
      std::shared_ptr<terminalsession::OpenTerminals>& slot = container_terminals_[std::string(id)];
      if (!slot) slot = std::make_shared<terminalsession::OpenTerminals>();
      open = slot;
    }
    // Waits while the last terminal's end of every marker runs: it would
    // end this one too.
    open->Add(marker);
  }
  base::Result<std::unique_ptr<Process>> shell =
      container ? OpenContainerShell(limit.ctx(), *connection, *shells, columns, rows, request, marker)
                : shells->Shell(limit.ctx(), kHostShellCommand, columns, rows, true);
  if (!shell) {
    // The marker was added before the shell was requested, and no EndingContainerShell exists yet
    // to remove it. Left in, it would keep a later terminal from counting as the last.
    if (open) open->Discard(marker);
    if (own) (void)own->Close();
    // A limit reached says so for the terminal; the other failures are the
    // server's own words.
    if (base::Is(shell.error(), base::DeadlineExceeded())) {
      return base::Fail(base::WithText(shell.error(), ActionFailure(shell.error(), request) + " to open the terminal"));
    }
    return base::Fail(RedactDiagnostic(shell.error().Text(), request));
  }
  std::unique_ptr<Process> opened = std::move(*shell);
  if (container) {
    const std::string key(id);
    // The log callback holds copies of the logger, key and request, since it may run long after
    // this call has returned. The request is there so that its secrets can be redacted from the
    // failure text.
    opened = std::make_unique<EndingContainerShell>(
        std::move(opened),
        EndingContainerShell::End{
            .kept = shared,
            .connection = connection,
            .sudo_password = request.sudo_password,
            .open = open,
            .marker = marker,
            .log =
                [logger = options_.logger, key, request](std::string_view failure) {
                  logger(fmt::format("launcher: remote deployment={} could not end its terminal's processes: {}",
                                     base::Quote(key), RedactDiagnostic(failure, request)));
                },
        });
  }
  // A private connection has to end with its terminal, so OwnedShell goes outermost. A shared
  // connection is left open when the terminal closes.
  if (!own) return opened;
  return std::unique_ptr<Process>(std::make_unique<OwnedShell>(std::move(opened), std::move(own)));
}

}  // namespace wl::remotedeployment
