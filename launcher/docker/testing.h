// Helpers for this package's tests: the engine lock, a scripted Command and
// the stand-in image's references. Temporary folders (and stand-in client
// programs in them) come from the test support library.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/context.h"
#include "system/process/process.h"
#include "launcher/docker/command.h"

namespace wl::docker::testing {

// Held by a test while it uses the managed container's name, volume or port
// on the shared engine. CTest's RESOURCE_LOCK orders the tests of one run;
// this lock also keeps two runs from different build folders apart.
class EngineLock {
 public:
  EngineLock() {
    EXPECT_FALSE(base::MakeDirs("/tmp/wintrope-testbed", 0755));
    base::Result<base::Fd> fd = base::OpenFile("/tmp/wintrope-testbed/engine.lock", O_RDWR | O_CREAT, 0644);
    EXPECT_TRUE(fd) << fd.error().Text();
    if (fd) {
      fd_ = std::move(*fd);
      EXPECT_EQ(::flock(fd_.Get(), LOCK_EX), 0);
    }
  }
  EngineLock(const EngineLock&) = delete;
  EngineLock& operator=(const EngineLock&) = delete;

 private:
  base::Fd fd_;  // the lock ends with it
};

// A Command that answers from a table keyed by the arguments joined with
// blanks, and records every call. An unknown command fails the test.
class Scripted {
 public:
  struct Answer {
    std::string out;
    base::Error err;
    // Written to the progress writer first, as a client's streams would be.
    std::string progress;
  };

  void On(const std::string& args, std::string out) { answers_[args] = {std::move(out), base::Error(), ""}; }
  void Fail(const std::string& args, base::Error err, std::string printed = "") {
    answers_[args] = {"", std::move(err), std::move(printed)};
  }
  void OnWithProgress(const std::string& args, std::string out, std::string progress) {
    answers_[args] = {std::move(out), base::Error(), std::move(progress)};
  }

  Command command() {
    return [this](const base::Context&, base::Writer* progress,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string key;
      for (const std::string& a : args) key += (key.empty() ? "" : " ") + a;
      {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(key);
      }
      auto it = answers_.find(key);
      if (it == answers_.end()) {
        ADD_FAILURE() << "unexpected docker command: " << key;
        return base::Fail("unexpected command");
      }
      if (progress && !it->second.progress.empty()) (void)progress->Write(it->second.progress);
      if (it->second.err) return base::Fail(it->second.err);
      return it->second.out;
    };
  }

  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::map<std::string, Answer> answers_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

#ifdef WL_SOURCE_DIR
// The stand-in image's references and ids, as scripts/testbed/image.sh prints
// them: NAME=value lines.
inline std::map<std::string, std::string> Standin() {
  system::ProcessOptions opts;
  opts.program = std::string(WL_SOURCE_DIR) + "/scripts/testbed/image.sh";
  base::Result<system::ProcessResult> run = system::RunProcess(base::Context::Background(), opts);
  EXPECT_TRUE(run && !run->error) << (run ? run->stderr_bytes : run.error().Text());
  std::map<std::string, std::string> out;
  if (!run) return out;
  std::string_view rest = run->stdout_bytes;
  while (!rest.empty()) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
  }
  return out;
}
#endif

}  // namespace wl::docker::testing
