/*
 * Turns a program path and environment into a callable that runs the Docker client, and supplies a
 * capped in-memory writer. Each call builds fresh process options from its captures, runs the
 * program, then returns standard output or one wrapped error.
 */
#include "launcher/docker/command.h"

#include <utility>

#include "system/process/process.h"
#include "base/text.h"

namespace wl::docker {

base::WriteResult LimitedOutput::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  // The min keeps the unsigned subtraction from wrapping. With 262,140 bytes kept, a 10-byte write
  // has room for 4.
  size_t room = kOutputCap - std::min(kOutputCap, kept_.size());
  kept_.append(bytes.substr(0, room));
  return {bytes.size(), base::Error()};
}

std::string LimitedOutput::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_;
}

Command ClientCommand(std::string path, Environ env) {
  return [path = std::move(path), env = std::move(env)](
             const base::Context& ctx, base::Writer* progress,
             const std::vector<std::string>& args) -> base::Result<std::string> {
    system::ProcessOptions opts;
    opts.program = path;
    opts.args = args;
    opts.env = Environment(env);
    opts.stderr_cap = kOutputCap;
    // The runner copies both streams into the writer as they come and keeps
    // each up to its cap: the two capped buffers of a watched command.
    if (progress) {
      opts.stdout_cap = kOutputCap;
      opts.progress = progress;
    }
    base::Result<system::ProcessResult> run = system::RunProcess(ctx, opts);
    // Failure is either no result at all or a result carrying an error; only the latter has
    // standard error to quote.
    base::Error failure = run ? run->error : run.error();
    if (!failure) return std::move(run->stdout_bytes);
    // Checked only after a failure, so a successful run still returns its output if the context
    // has since ended.
    if (base::Error ended = ctx.Err()) return base::Fail(base::Wrap(ended, "Docker command"));
    std::string_view stderr_text = run ? base::TrimSpace(run->stderr_bytes) : std::string_view();
    return base::Fail(
        base::WithText(failure, fmt::format("Docker command failed: {}: {}", failure.Text(), stderr_text)));
  };
}

}  // namespace wl::docker
