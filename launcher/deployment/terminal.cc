/*
 * Opens an interactive shell in the running container by running the docker client on a
 * pseudo-terminal, and makes closing that shell also end what it started inside the container.
 * Deployment::Terminal checks the container, registers a fresh marker and starts the client with
 * the marker in the shell's environment. It then wraps the process together with two prepared exec
 * commands, one for this marker and one for every marker. Close picks between them by asking the
 * shared register, so a marker has to be registered before its shell starts and stay there until
 * Close or a failed start removes it.
 */
#include "launcher/deployment/terminal.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "launcher/deployment/deployment.h"
#include "launcher/docker/discover.h"
#include "system/pty/terminal.h"

namespace wl::deployment {
namespace {

// Connecting and checking the container; the terminal itself has no limit.
constexpr auto kOpenLimit = std::chrono::seconds(10);
// Ending what the terminal started inside the container.
constexpr auto kEndLimit = std::chrono::seconds(10);

// Numeric form, such as "1000:1000", which docker takes without a matching name in the container.
// The shell and the exec that ends it both use it, so the second may signal the first one's
// processes.
std::string UserArgument(const ContainerConfig& c) { return std::to_string(c.uid) + ":" + std::to_string(c.gid); }

class ContainerTerminal final : public terminalsession::Process {
 public:
  ContainerTerminal(std::unique_ptr<terminalsession::Process> process, docker::Client client, TerminalEnd end,
                    base::Clock::duration end_limit)
      : process_(std::move(process)), client_(std::move(client)), end_(std::move(end)), end_limit_(end_limit) {}
  // Dropping the terminal without closing it still ends its processes, and may block for as long
  // as Close does. The error has nowhere to go from here.
  ~ContainerTerminal() override { (void)Close(); }

  // A second Close waits for the first one to finish, then returns nothing.
  base::Error Close() override {
    // Held through the exec below. Read, Write and Resize don't take it, so a blocked read can't
    // hold up Close.
    std::lock_guard<std::mutex> lock(close_mu_);
    if (closed_) return base::Error();
    // Set before the work, so a failed end is not tried again.
    closed_ = true;
    base::Error err = process_->Close();
    // With terminals A and B open, closing A runs own_arguments and leaves B alone. Closing B then
    // runs all_arguments, which also reaches processes whose marker no register holds any more.
    const bool all = end_.open->Remove(end_.marker);
    base::Result<std::string> ended = [&] {
      // The time starts only after the client has closed, and no caller's cancelled context can
      // cut the clean-up short.
      const base::ScopedContext limited = base::WithTimeout(base::Context::Background(), end_limit_);
      return client_.Run(limited.ctx(), all ? end_.all_arguments : end_.own_arguments);
    }();
    // Follows the exec even when it failed, so each Remove that chose all_arguments is answered.
    if (all) end_.open->EndedAll();
    if (!ended) {
      base::Logf("launcher: end terminal processes failed: {}", base::EscapeForLog(ended.error().Text()));
    }
    return err;
  }
  terminalsession::IoResult Read(std::span<char> buffer) override { return process_->Read(buffer); }
  base::Error Resize(int columns, int rows) override { return process_->Resize(columns, rows); }
  terminalsession::IoResult Write(std::string_view bytes) override { return process_->Write(bytes); }

 private:
  const std::unique_ptr<terminalsession::Process> process_;
  const docker::Client client_;  // used by Close alone, under close_mu_
  const TerminalEnd end_;
  const base::Clock::duration end_limit_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
};

}  // namespace

std::vector<std::string> TerminalArguments(const std::string& endpoint, const ContainerConfig& container,
                                           const std::string& id, const std::string& marker) {
  const std::string& home = container.home;
  std::vector<std::string> args = {"--host", endpoint, "exec", "-it", "--user", UserArgument(container),
                                   "--workdir", home};
  // Bash runs PROMPT_COMMAND before each prompt, so this PS1 wins over one set by the start-up
  // files. The marker stays the last entry, which puts it fourth from the end of the arguments,
  // where the engine test looks for it.
  const std::vector<std::string> environment = {
      "HOME=" + home,
      "USER=wintrope",
      "LOGNAME=wintrope",
      "SHELL=/bin/bash",
      "TERM=xterm-256color",
      R"(PROMPT_COMMAND=PS1='\[\e[1;32m\]wintrope\[\e[0m\] \[\e[1;34m\]\w\[\e[0m\] \$ ')",
      "WINTROPE_HOME=" + home + "/.wintrope",
      "WINTROPE_CONTAINER=1",
      "NPM_CONFIG_PREFIX=" + home + "/.local",
      std::string(kTerminalMarker) + "=" + marker,
  };
  for (const std::string& entry : environment) {
    args.push_back("--env");
    args.push_back(entry);
  }
  args.insert(args.end(), {id, "/bin/bash", "-il"});
  return args;
}

std::vector<std::string> EndTerminalArguments(const ContainerConfig& container, const std::string& id,
                                              const std::optional<std::string>& marker) {
  // After bash -c, the word following the script becomes $0 and the next one $1, so "bash" fills
  // $0 and the script gets the entry as $1.
  return {"exec", "--user", UserArgument(container), id, "/bin/bash", "-c", std::string(terminalsession::EndTerminalScript()), "bash",
          terminalsession::EndTerminalEntry(marker)};
}

std::unique_ptr<terminalsession::Process> EndingInContainer(std::unique_ptr<terminalsession::Process> process,
                                                            docker::Client client, TerminalEnd end,
                                                            base::Clock::duration end_limit) {
  return std::make_unique<ContainerTerminal>(std::move(process), std::move(client), std::move(end), end_limit);
}

base::Result<std::unique_ptr<terminalsession::Process>> StartDockerTerminal(const std::vector<std::string>& arguments,
                                                                            int columns, int rows) {
  base::Result<std::string> program = docker::Executable();
  if (!program) return base::Fail(program.error());
  base::Result<std::unique_ptr<pty::Terminal>> terminal =
      pty::Start(*program, arguments, docker::Environment(), columns, rows);
  if (!terminal) return base::Fail(terminal.error());
  return std::unique_ptr<terminalsession::Process>(std::move(*terminal));
}

base::Result<std::unique_ptr<terminalsession::Process>> Deployment::Terminal(const base::Context& ctx, int columns,
                                                                             int rows) {
  base::LogLine("launcher: open terminal started");
  // Each early return leaves through this lambda, so one outcome line follows the start line, and
  // the operation lock is released before the terminal is handed over.
  base::Result<std::unique_ptr<terminalsession::Process>> result =
      [&]() -> base::Result<std::unique_ptr<terminalsession::Process>> {
    std::unique_lock<std::mutex> operation = TryOperation();
    if (!operation.owns_lock()) return base::Fail("another launcher action is still running");
    // Declared after the lock, so it ends first.
    const base::ScopedContext limited = base::WithTimeout(ctx, kOpenLimit);
    // Connecting and inspecting share the one limit: if connecting takes 7 of the 10 seconds, 3
    // remain.
    base::Result<docker::Client> client = Connect(limited.ctx());
    if (!client) return base::Fail(client.error());
    base::Result<std::optional<docker::Container>> found = checks_.InspectRunnable(limited.ctx(), *client);
    if (!found) return base::Fail(found.error());
    if (!*found || !(*found)->state.running) return base::Fail("start Wintrope before opening its terminal");
    base::Result<std::string> marker = base::RandomBase32(26);
    if (!marker) return base::Fail(marker.error());
    const std::string& id = (*found)->id;
    // Registered before the shell starts, so that another terminal closing meanwhile doesn't take
    // itself for the last one and end this new shell too.
    terminals_->Add(*marker);
    base::Result<std::unique_ptr<terminalsession::Process>> started =
        options_.start_terminal(TerminalArguments(client->Endpoint(), container(), id, *marker), columns, rows);
    if (!started) {
      terminals_->Discard(*marker);
      return started;
    }
    // Both commands are built now, with the id just inspected, because Close has no access to the
    // deployment. The shared pointer keeps the register alive for as long as the terminal.
    return EndingInContainer(std::move(*started), *client,
                             TerminalEnd{EndTerminalArguments(container(), id, *marker),
                                         EndTerminalArguments(container(), id, std::nullopt), terminals_, *marker},
                             kEndLimit);
  }();
  if (result) {
    base::LogLine("launcher: open terminal completed");
  } else {
    base::Logf("launcher: open terminal failed: {}", base::EscapeForLog(result.error().Text()));
  }
  return result;
}

}  // namespace wl::deployment
