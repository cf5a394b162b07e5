/*
 * Starts a writer process each round, kills it at a random point of its work and lets the caller
 * judge the file it leaves. A thread blocks in RunProcess while the calling thread polls the
 * target's identity through FileAt; cancelling the context is what ends the child. The caller's
 * check runs after the join, when the writer is gone. The first failing round ends the loop.
 */
#include "testing/support/kill_loop.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <random>
#include <thread>
#include <tuple>

#include "base/context.h"
#include "base/files.h"
#include "system/process/process.h"
#include "testing/support/temp_dir.h"

namespace wl::test {
namespace {

// Which file is at path: inodes are reused, so with its change time.
std::tuple<ino_t, long, long> FileAt(const std::string& path) {
  struct stat st;
  // A missing file gives the zero triple, so the target need not exist beforehand: its creation
  // counts as a change too.
  if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_ino, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

}  // namespace

base::Result<KillLoopReport> RunKillLoop(const KillLoopOptions& options,
                                          const std::function<base::Error(int round)>& check) {
  const std::string dir = base::DirName(options.target);
  // The + 1 skips the slash: for /tmp/x/state, dir has 6 characters and the name starts at index
  // 7.
  const std::string target_name = options.target.substr(dir.size() + 1);
  std::mt19937 rng(options.seed);
  std::uniform_int_distribution<long> pause_us(0, options.max_pause.count());
  KillLoopReport report;
  for (int round = 0; round < options.rounds; ++round) {
    const auto before = FileAt(options.target);
    base::Result<system::ProcessResult> run = base::Fail("not run");
    {
      base::ScopedContext writing = base::WithCancel(base::Context::Background());
      std::thread writer(
          [&] { run = system::RunProcess(writing.ctx(), {.program = options.program, .args = options.args}); });
      // A bound for a writer that never writes, not a wait of the normal path:
      // on two busy cores a sanitized writer took over 20 s for one write.
      auto limit = base::Clock::now() + std::chrono::seconds(120);
      while (FileAt(options.target) == before && base::Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
      writing.Cancel();
      writer.join();
    }
    if (!run) return base::Fail(base::Wrap(run.error(), fmt::format("round {}: start the writer", round)));
    if (!run->ended_by_context) {
      return base::Fail(fmt::format("round {}: the writer ended by itself: {}", round, run->stderr_bytes));
    }
    if (run->signal != SIGKILL) return base::Fail(fmt::format("round {}: the writer ended by signal {}", round, run->signal));
    // The polling loop also ends at its limit, so a change must be confirmed here before the check
    // means anything.
    if (FileAt(options.target) == before) {
      return base::Fail(fmt::format("round {}: the writer never replaced the file", round));
    }
    if (base::Error e = check(round)) return base::Fail(base::Wrap(e, fmt::format("round {}", round)));
    // Done after the check, which thus still sees the leftovers. Removing them each round counts
    // each one once.
    for (const std::string& name : FolderNames(dir)) {
      if (name == target_name) continue;
      ++report.files_left;
      report.left_names.push_back(name);
      if (::unlink(base::JoinPath(dir, name).c_str()) != 0) {
        return base::Fail(base::SystemError(fmt::format("round {}: remove {}", round, name), errno));
      }
    }
  }
  return report;
}

}  // namespace wl::test
