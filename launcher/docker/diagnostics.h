// The Docker part of the support report: what the selected context, the
// engine and the managed container look like, each from one client command.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log.h"
#include "launcher/docker/command.h"

namespace wl::docker {

inline constexpr size_t kDiagnosticOutputCap = 64 << 10;

struct Diagnostic {
  std::string name;    // the section title
  std::string output;  // what the command printed, the most recent 64 KiB
  base::Error err;     // the command's error, or none
};

// Keeps the most recent kDiagnosticOutputCap bytes written to it, and whether
// anything was dropped. Every write reports its whole length. Thread-safe.
class DiagnosticOutput final : public base::Writer {
 public:
  base::WriteResult Write(std::string_view bytes) override;
  std::string Bytes() const;
  bool Dropped() const;
  bool Empty() const;

 private:
  mutable std::mutex mu_;
  std::string kept_;
  bool dropped_ = false;
};

// The six sections, each from a command with a time limit of 3 seconds of
// its own: the context's name and endpoint (a failure there, or an endpoint
// that is not this computer's, ends the list), then the versions, the engine,
// the container's inspection (without its environment, which may hold
// secrets) and its last 300 log lines, which are always all tried.
std::vector<Diagnostic> Diagnostics(const base::Context& ctx, const Command& command, const std::string& container);

}  // namespace wl::docker
