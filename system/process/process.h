// The one way the launcher starts another program.
//
// A run starts a program from an argument vector (never through a shell) in a
// session and process group of its own, with default signal dispositions, an
// empty signal mask, standard input from /dev/null and no descriptor but 0, 1
// and 2. Both output streams are read at once, so a child filling one pipe
// never stalls the other, and each is kept up to its own cap. When the
// context ends first, the whole process group is killed, so a grandchild that
// holds the pipes cannot keep the call waiting. The runner reaps its own child
// by pid and nothing else.
//
// Thread-safe: runs may go on at once from any number of threads. The Windows
// form (process_windows.cc) puts the program in a job object of its own, ended
// at the context's end, and gives it no console window.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"

namespace wl::system {

inline constexpr size_t kNoOutputCap = std::numeric_limits<size_t>::max();

struct ProcessOptions {
  // The program: a path with a slash is used as it is (a relative one from
  // dir); a bare name is found with LookPath on the launcher's PATH. It is
  // also the child's argv[0]. Required.
  std::string program;
  // The arguments after argv[0]. Default: none.
  std::vector<std::string> args;
  // The child's whole environment, "NAME=value" entries. Default: the
  // launcher's own.
  std::optional<std::vector<std::string>> env;
  // The child's working folder. Default (empty): the launcher's.
  std::string dir;
  // Bytes written to the child's standard input, which then reaches its end.
  // Default: standard input is /dev/null.
  std::optional<std::string> stdin_bytes;
  // How many bytes of each stream the result keeps; the rest is read and
  // dropped. Default: no cap.
  size_t stdout_cap = kNoOutputCap;
  size_t stderr_cap = kNoOutputCap;
  // Gets both streams, uncapped, as they arrive, one Write per read, all on
  // the calling thread. Once it fails it gets nothing more; the run goes on.
  // Default: none.
  base::Writer* progress = nullptr;
};

struct ProcessResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The stream had more than its cap.
  bool stdout_cut = false;
  bool stderr_cut = false;
  // The exit status, or -1 when a signal ended the program.
  int exit_code = -1;
  // The signal that ended the program, or 0.
  int signal = 0;
  // The context ended before the program: its group was killed (or it was
  // never started, for a context that had ended already).
  bool ended_by_context = false;
  // How the run ended, as an error: none for exit status 0; the context's own
  // error when the context ended it (base::Is(error, base::DeadlineExceeded()) holds for a
  // time limit); otherwise an ExitError.
  base::Error error;
};

// A program that ran and failed: "exit status 3", "signal: killed", the
// words the launcher's error messages quote.
class ExitError final : public base::ErrorNode {
 public:
  ExitError(int exit_code, int signal, bool core_dumped);
  std::string Text() const override;
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
  bool core_dumped_;
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs the program to its end. The error side is a program that could not
  // be started (missing, not executable, a bad working folder: base::Errno keeps
  // the reason) or a failure of the runner's own system calls; a program that
  // ran reports through ProcessResult, whatever its exit.
  virtual base::Result<ProcessResult> Run(const base::Context& ctx, const ProcessOptions& opts) = 0;
};

// The real runner of this system. Stateless; lives for the whole process.
ProcessRunner& LocalProcessRunner();

// LocalProcessRunner().Run(ctx, opts).
base::Result<ProcessResult> RunProcess(const base::Context& ctx, const ProcessOptions& opts);

// Finds an executable program the way the shell's command search does: a
// name with a slash is checked as it is; a bare name is tried in each folder
// of path_list (colon-separated; on Windows semicolon-separated, and a bare
// name without ".exe" or ".com" is tried with each). Empty and relative entries are passed
// over, so a match in the current folder never counts. Only a regular file
// that this process may execute matches. A bare name that is found nowhere
// gives an error whose errno is ENOENT; a path that is no executable file
// gives its reason (ENOENT, EACCES).
base::Result<std::string> LookPath(std::string_view name, std::string_view path_list);

}  // namespace wl::system
