// Runs one command of the Docker client: the one way the launcher reaches
// Docker on this computer.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "launcher/docker/environ.h"

namespace wl::docker {

// How much of a stream is kept where a cap applies: the client's standard
// error, and both streams when a progress writer watches.
inline constexpr size_t kOutputCap = 256 << 10;

// command(ctx, progress or nullptr, arguments) -> the client's standard
// output. A Command keeps no state: calls may run at once from any threads,
// and a progress writer must then serialise its own writes.
using Command = std::function<base::Result<std::string>(const base::Context& ctx, base::Writer* progress,
                                                        const std::vector<std::string>& args)>;

// Keeps the first kOutputCap bytes written to it and drops the rest; every
// write reports its whole length, so a copy into it never fails for being
// cut. Thread-safe.
class LimitedOutput final : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override;
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
};

// A Command bound to the client program at path. Each call starts the
// program with the arguments and the environment of Environment(env), in a
// process group of its own with no terminal and standard input from
// /dev/null; when ctx ends the whole group is killed. (The runner's Windows
// form starts it without a console window and ends it with its job.)
//
// Without a progress writer, standard output is kept whole and standard error
// up to kOutputCap; with one, both streams reach the writer whole and are
// kept up to kOutputCap each, and the result is the kept standard output.
// Errors: "Docker command: %w" with the context's error once ctx has ended;
// otherwise "Docker command failed: %w: %s" with the start or exit failure
// and the kept standard error, trimmed.
Command ClientCommand(std::string path, Environ env = {});

}  // namespace wl::docker
