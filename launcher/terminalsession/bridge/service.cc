/*
 * Offers terminal sessions to the shell as named calls that forward to sessions_. Write, Resize
 * and End hand their errors to logging::Failed with the session id, while Read returns its result
 * directly, under a time limit.
 */
#include "launcher/terminalsession/bridge/service.h"

#include "launcher/logging/failed.h"

namespace wl::terminalsession::bridge {

// Derives the limit from the caller's ctx and cancels it only after the read has returned, on
// success and error alike.
base::Result<Output> Service::Read(const base::Context& ctx, const std::string& id, int64_t offset) const {
  base::WithCancelResult limit = base::WithTimeout(ctx, read_limit_);
  base::Result<Output> out = sessions_.Read(limit.ctx, id, offset);
  limit.cancel();
  return out;
}

// Neither the bytes nor the text are ever logged: a sudo password travels
// through them.
base::Error Service::Write(const std::string& id, const std::string& text) const {
  // The error is passed on too, so its text must not quote the input.
  return logging::Failed(sessions_.Write(id, text), "terminal-write", "session", id);
}

base::Error Service::Resize(const std::string& id, int columns, int rows) const {
  return logging::Failed(sessions_.Resize(id, columns, rows), "terminal-resize", "session", id);
}

base::Error Service::End(const std::string& id) const {
  return logging::Failed(sessions_.End(id), "terminal-end", "session", id);
}

// The handlers capture a bare this, so this object must outlive the returned service.
shell::Service Service::Bind() const {
  shell::Service s("TerminalService");
  s.Add("Read", {"id", "offset"}, [this](const base::Context& ctx, std::string id, int64_t offset) { return Read(ctx, id, offset); });
  s.Add("Write", {"id", "text"}, [this](std::string id, std::string text) { return Write(id, text); });
  s.Add("Resize", {"id", "columns", "rows"}, [this](std::string id, int columns, int rows) { return Resize(id, columns, rows); });
  s.Add("End", {"id"}, [this](std::string id) { return End(id); });
  return s;
}

}  // namespace wl::terminalsession::bridge
