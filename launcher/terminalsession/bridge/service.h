// TerminalService: the interface's reads, writes, resizes and ends of the
// terminal sessions that the deployment services opened. Holds no state of
// its own; safe for concurrent calls (several Reads of one session may wait
// at once, each with its own answer).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "launcher/terminalsession/sessions.h"
#include "shell/service.h"

namespace wl::terminalsession::bridge {

class Service {
 public:
  // sessions must outlive the service. read_limit: how long a Read waits for
  // output before it answers empty (default 20 s).
  explicit Service(Sessions& sessions, base::Clock::duration read_limit = std::chrono::seconds(20))
      : sessions_(sessions), read_limit_(read_limit) {}

  // A long poll: answers at once when there is output after offset or the
  // session has ended, else when output comes, the limit passes or the page
  // cancels. Logs nothing: it runs all the time.
  base::Result<Output> Read(const base::Context& ctx, const std::string& id, int64_t offset) const;
  base::Error Write(const std::string& id, const std::string& text) const;
  base::Error Resize(const std::string& id, int columns, int rows) const;
  base::Error End(const std::string& id) const;

  // The bound form, named "TerminalService".
  shell::Service Bind() const;

 private:
  Sessions& sessions_;
  base::Clock::duration read_limit_;
};

}  // namespace wl::terminalsession::bridge
